// Semantic versions (major.minor.patch[-pre][+build]) with the standard precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace qavo {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"; empty when none
  std::string build;  // without the "+"; ignored by comparisons

  // Strict parse: three numeric parts without leading zeros, optional dotted
  // pre-release and build parts of [0-9A-Za-z-].
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Precedence as semver 2.0 defines it: a pre-release ranks below its release,
// build metadata is ignored.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator>(const SemVer& a, const SemVer& b) { return compare(a, b) > 0; }
inline bool same_precedence(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace qavo
