// The update manifest: the address it is fetched from, what it must hold, and
// which package it offers to this system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "updater/semver.h"

namespace qavo::updater {

// What this program is and runs on: the values of the address placeholders
// and of the platform keys.
struct RunningValues {
  SemVer current_version;
  std::string target;        // "windows", "linux"
  std::string arch;          // "x86_64"
  std::string install_kind;  // "nsis", "msi", "appimage", ...
};

// Replaces "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}",
// also in their percent-encoded form ("%7B%7Btarget%7D%7D").
std::string manifest_address(std::string_view address_template, const RunningValues& running);

// The platform keys tried in order: target-arch-kind, then target-arch.
std::vector<std::string> platform_keys(const RunningValues& running);

struct PackageRef {
  std::string url;
  std::string signature;
};

struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A manifest as read; `platforms` keeps the manifest's own order.
struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // re-written in RFC 3339 form
  std::optional<std::vector<std::pair<std::string, PackageRef>>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Reads a manifest; failures carry the texts the page receives.
Result<Manifest> read_manifest(const nlohmann::json& json);

// The package for this system: the first platform key present, or the
// top-level `url` and `signature` of a manifest without `platforms`.
// `target_key`, when given, is the one platform key to look for.
Result<PackageRef> choose_package(const Manifest& manifest, const RunningValues& running,
                                  const std::optional<std::string>& target_key = std::nullopt);

// An RFC 3339 date-time ("2026-01-02T03:04:05.5+01:00") re-written in its
// canonical form (upper-case "T", "Z" for a zero offset), or the parse error.
Result<std::string> rfc3339(std::string_view text);

}  // namespace qavo::updater
