/*
 * Parses, prints and orders semantic versions. SemVer::parse cuts the build and pre-release parts
 * off the end and checks them, then reads three numbers from what remains. compare relies on those
 * checks, above all on numeric identifiers having no leading zeros. The helpers return views into
 * their input and keep no state.
 */
#include "updater/semver.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace qavo {
namespace {

bool is_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty text needs its own test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '-'; }

// Gives at least one part, and empty ones are kept: "" yields one empty part, which is how
// "1.2.3-" comes to be refused.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view text) {
  // Nineteen digits are at most 9999999999999999999, which still fits 64 bits, so the sum below
  // cannot overflow. "0" passes, "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) {
    return make_error("invalid version \"" + std::string(text) + "\"");
  }
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

// `numeric_rule` bars leading zeros and is set for pre-releases only: "1.0.0-01" fails, "1.0.0+01"
// passes.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto part : split_dots(s)) {
    if (part.empty()) return false;
    if (!std::all_of(part.begin(), part.end(), [](unsigned char c) { return is_ident_char(c); })) return false;
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  SemVer v;
  // The build part goes first because it may contain hyphens: "1.2.3-rc.1+b-7" gives build "b-7",
  // then pre-release "rc.1".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return make_error("invalid version \"" + std::string(text) + "\"");
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return make_error("invalid version \"" + std::string(text) + "\"");
  }
  auto parts = split_dots(rest);
  if (parts.size() != 3) return make_error("invalid version \"" + std::string(text) + "\"");
  auto major = parse_number(parts[0], text);
  auto minor = parse_number(parts[1], text);
  auto patch = parse_number(parts[2], text);
  if (!major) return Error{major.error()};
  if (!minor) return Error{minor.error()};
  if (!patch) return Error{patch.error()};
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// The build part takes no part in the order, so versions that differ only there compare equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre.empty() <=> b.pre.empty();
  }
  auto pa = split_dots(a.pre);
  auto pb = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool na = is_digits(pa[i]);
    bool nb = is_digits(pb[i]);
    if (na && nb) {
      // Without leading zeros the longer number is the larger, so "9" ranks below "10" with no
      // conversion and no limit on length.
      if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
      if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared parts equal, the longer list ranks higher: "alpha" comes before "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace qavo
