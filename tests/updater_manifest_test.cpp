// What these tests catch in the update manifest and the version rule: a
// placeholder left in the address, a release offered that is not newer (or a
// newer one missed), a manifest accepted without its version or with a bad
// date, the wrong platform entry taken, and failure texts that differ from
// the ones the page shows.
#include <gtest/gtest.h>

#include "updater/manifest.h"

namespace qavo::updater {
namespace {

using nlohmann::json;

// The fixed running program for this file's tests. Its target, architecture and bundle type fill
// the address placeholders and make up the two platform keys, so changing a value here changes the
// expected addresses, key lists and error texts below.
RunningValues windows() { return {*SemVer::parse("2.1.1"), "windows", "x86_64", "nsis"}; }

TEST(UpdateManifestAddress, EveryPlaceholderIsReplacedAlsoWhenPercentEncoded) {
  EXPECT_EQ(manifest_address("https://u.example/releases/manifests/{{target}}/latest.json", windows()),
            "https://u.example/releases/manifests/windows/latest.json");
  // The target stands once in the path and once in the query, so replacing just the first
  // occurrence of a placeholder would fail here.
  EXPECT_EQ(manifest_address("https://u.example/{{target}}-{{arch}}/{{bundle_type}}/{{current_version}}?t={{target}}",
                             windows()),
            "https://u.example/windows-x86_64/nsis/2.1.1?t=windows");
  // %7B and %7D are the percent-encoded braces, so %7B%7Btarget%7D%7D has to be treated like
  // {{target}}.
  EXPECT_EQ(manifest_address("https://u.example/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D", windows()),
            "https://u.example/windows/2.1.1");
  // The order matters as much as the content: choose_package takes the first key that is present,
  // so the key with the bundle type has to come before the general one.
  EXPECT_EQ(platform_keys(windows()), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
}

TEST(UpdateManifest, ReadsOrRefusesWithThePagesTexts) {
  struct Case {
    const char* what;
    const char* manifest;
    // An empty version is what sends a case into the refusal branch of the loop, so a refused case
    // must leave it empty. For an accepted case the error text is not looked at.
    std::string version;  // expected, or "" when refused
    std::string error;    // start of the expected text when refused
  };
  const std::vector<Case> cases = {
      {"a plain version", R"({"version":"2.1.2","url":"https://x/p","signature":"s"})", "2.1.2", ""},
      {"leading v characters", R"({"version":"vv2.1.2"})", "2.1.2", ""},
      {"the version under `name`", R"({"name":"3.0.0-beta.1"})", "3.0.0-beta.1", ""},
      {"no version", R"({"notes":"x"})", "", "missing field `version`"},
      {"a version that is no semantic version", R"({"version":"2.1"})", "", "invalid version"},
      {"a version that is a number", R"({"version":2})", "", "invalid type: number"},
      {"a date that is not RFC 3339", R"({"version":"2.1.2","pub_date":"2026-13-01T00:00:00Z"})", "",
       "invalid value for `pub_date`: the month is out of range"},
      {"a date without an offset", R"({"version":"2.1.2","pub_date":"2026-01-01T00:00:00"})", "",
       "invalid value for `pub_date`: "},
      {"a platform entry without its signature", R"({"version":"2.1.2","platforms":{"windows-x86_64":{"url":"u"}}})",
       "", "missing field `signature`"},
      {"notes that are not text", R"({"version":"2.1.2","notes":5})", "", "invalid type: number"},
  };
  // The ASSERT checks guard the access that follows, to the error in one branch and to the
  // manifest in the other. A failed one ends the whole test, so later cases do not run.
  for (const auto& c : cases) {
    auto m = read_manifest(json::parse(c.manifest));
    if (c.version.empty()) {
      ASSERT_FALSE(m.ok()) << c.what;
      // Only the start is compared, so a case may fix just the leading part of a text, as the date
      // without an offset does by stopping after the field name.
      EXPECT_TRUE(m.error().starts_with(c.error)) << c.what << ": " << m.error();
    } else {
      ASSERT_TRUE(m.ok()) << c.what << ": " << m.error();
      EXPECT_EQ(m->version.to_string(), c.version) << c.what;
    }
  }
}

TEST(UpdateManifest, DatesAreRewrittenInRfc3339Form) {
  // Lower-case t and z become capitals, the fraction .250 is kept and a zero offset is written as
  // Z. A non-zero offset such as -05:30 stays as it is, with no conversion to UTC. 2024 is a leap
  // year, so its 29 February is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-02-03T04:05:06Z", "2026-02-03T04:05:06Z"},
      {"2026-02-03t04:05:06.250z", "2026-02-03T04:05:06.250Z"},
      {"2026-02-03T04:05:06+00:00", "2026-02-03T04:05:06Z"},
      {"2026-02-03T04:05:06-05:30", "2026-02-03T04:05:06-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto r = rfc3339(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error();
    EXPECT_EQ(*r, out);
  }
  // In order: 29 February in a year that is not a leap year, a date with no time, hour 24, an
  // offset without two-digit hours and minutes, text after a complete date, and a plain word.
  for (const char* bad : {"2025-02-29T00:00:00Z", "2026-02-03", "2026-02-03T24:00:00Z", "2026-02-03T04:05:06+5",
                          "2026-02-03T04:05:06Zjunk", "yesterday"}) {
    EXPECT_FALSE(rfc3339(bad).ok()) << bad;
  }
}

TEST(UpdateVersionRule, OnlyAHigherPrecedenceIsNewer) {
  const SemVer current = *SemVer::parse("2.1.1");
  struct Case {
    const char* offered;
    bool newer;
  };
  // Compared as text, 10.0.0 would sort below 2.1.1, so the parts must be compared as numbers.
  // Build metadata does not count, which makes 2.1.1+build.7 equal and not newer. A pre-release
  // ranks below its own release but above earlier ones: 2.1.2-rc.1 is offered, 2.1.1-rc.1 is not.
  for (const auto& c : std::vector<Case>{{"2.1.2", true},
                                         {"2.2.0", true},
                                         {"10.0.0", true},
                                         {"2.1.1", false},
                                         {"2.1.1+build.7", false},
                                         {"2.1.0", false},
                                         {"1.99.99", false},
                                         {"2.1.2-rc.1", true},
                                         {"2.1.1-rc.1", false}}) {
    EXPECT_EQ(*SemVer::parse(c.offered) > current, c.newer) << c.offered;
  }
}

TEST(UpdatePackageChoice, FirstPresentPlatformKeyOrTopLevelFields) {
  // Returns the manifest by value, since the result it is taken from ends with the statement. The
  // texts passed in must be acceptable to read_manifest, because nothing is checked here before
  // the dereference.
  auto m = [](const char* text) { return *read_manifest(json::parse(text)); };
  // The general key comes first both in the text and in sorted order, so picking the nsis entry
  // shows that the order of platform_keys decides, not the order of the object.
  auto both = m(R"({"version":"2.1.2","platforms":{
      "windows-x86_64":{"url":"https://x/plain","signature":"s1"},
      "windows-x86_64-nsis":{"url":"https://x/nsis","signature":"s2"}}})");
  EXPECT_EQ(choose_package(both, windows())->url, "https://x/nsis");

  auto plain = m(R"({"version":"2.1.2","platforms":{"windows-x86_64":{"url":"https://x/plain","signature":"s1"}}})");
  EXPECT_EQ(choose_package(plain, windows())->url, "https://x/plain");

  // The error lists the keys that were tried, in the order they were tried, and not the ones the
  // manifest has.
  auto neither = m(R"({"version":"2.1.2","platforms":{"linux-x86_64":{"url":"https://x/l","signature":"s"}}})");
  EXPECT_EQ(choose_package(neither, windows()).error(),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were found in the "
            "response `platforms` object");

  EXPECT_EQ(choose_package(m(R"({"version":"2.1.2","url":"https://x/top","signature":"s"})"), windows())->url,
            "https://x/top");
  // A missing top-level url or signature passes read_manifest and is reported only when a package
  // is chosen, unlike a platform entry without its signature, which is refused on reading.
  EXPECT_EQ(choose_package(m(R"({"version":"2.1.2","signature":"s"})"), windows()).error(),
            "the `url` field was not set on the updater response");
  EXPECT_EQ(choose_package(m(R"({"version":"2.1.2","url":"https://x/top"})"), windows()).error(),
            "the `signature` field was not set on the updater response");
}

}  // namespace
}  // namespace qavo::updater
