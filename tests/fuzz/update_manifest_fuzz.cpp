// The update manifest as the update service sends it, and the texts inside it
// that have their own readers (versions, dates). An input is the manifest's
// text.
//
// What must always hold: nothing throws, whatever the JSON holds; a manifest
// read has a version that writes back to itself, a date already in its
// canonical form, and the package chosen for a system is one the manifest
// names; a version or date read from any text writes back to the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "updater/manifest.h"

namespace {

using namespace qavo;
using namespace qavo::updater;

void check_version_text(std::string_view text) {
  auto version = SemVer::parse(text);
  if (!version) return;
  auto again = SemVer::parse(version->to_string());
  QAVO_FUZZ_CHECK(again && again->to_string() == version->to_string() && same_precedence(*again, *version),
                  "a version writes back to itself");
  QAVO_FUZZ_CHECK(!(*version < *version) && !(*version > *version), "a version is not newer than itself");
}

void check_date_text(std::string_view text) {
  auto date = rfc3339(text);
  if (!date) return;
  auto again = rfc3339(*date);
  QAVO_FUZZ_CHECK(again && *again == *date, "a canonical date is its own canonical form");
}

bool names(const Manifest& m, const PackageRef& package) {
  if (m.platforms) {
    for (const auto& [key, ref] : *m.platforms) {
      if (ref.url == package.url && ref.signature == package.signature) return true;
    }
  }
  return m.url == package.url && m.signature == package.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_version_text(text);
  check_date_text(text);

  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  auto manifest = read_manifest(json);
  if (!manifest) {
    QAVO_FUZZ_CHECK(!manifest.error().empty(), "a refused manifest says why");
    return 0;
  }
  check_version_text(manifest->version.to_string());
  if (manifest->pub_date) {
    auto again = rfc3339(*manifest->pub_date);
    QAVO_FUZZ_CHECK(again && *again == *manifest->pub_date, "a manifest's date is kept in canonical form");
  }
  const RunningValues systems[] = {{*SemVer::parse("2.1.1"), "windows", "x86_64", "nsis"},
                                   {*SemVer::parse("2.1.1"), "linux", "x86_64", "appimage"}};
  for (const auto& running : systems) {
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("linux-x86_64")}) {
      auto package = choose_package(*manifest, running, key);
      if (package) QAVO_FUZZ_CHECK(names(*manifest, *package), "the package chosen is one the manifest names");
    }
  }
  return 0;
}
