// What these tests catch in the command helpers: a "file:" address or base
// folder that resolves to the wrong path, write options that turn a plain
// write into an append (or a failed parse into a refusal), and path joining
// that differs from the system's rules.
#include <gtest/gtest.h>

#include "plugins/fs.h"
#include "plugins/path.h"

namespace qavo::plugins {
namespace {

TEST(FsPathArgument, AddressesAndBaseFoldersResolveToOnePath) {
  auto base = [](std::int64_t code) -> Result<std::filesystem::path> {
    if (code == 14) return std::filesystem::path("/home/u/.local/share/app");
    return make_error("unsupported base directory: " + std::to_string(code));
  };
  struct Case {
    std::string given;
    std::optional<std::int64_t> base_dir;
    std::string path;  // "" when it fails
  };
  const Case cases[] = {
      {"/d/_qavo_storage_/secrets.txt", std::nullopt, "/d/_qavo_storage_/secrets.txt"},
      {"file:///d/a%20b.txt", std::nullopt, "/d/a b.txt"},
      {"file://localhost/d/x.txt", std::nullopt, "/d/x.txt"},
      {"file://evil.example/d/x.txt", std::nullopt, ""},
      {"secrets.txt", 14, "/home/u/.local/share/app/secrets.txt"},
      {"/abs.txt", 14, "/abs.txt"},  // an absolute path ignores the base
      {"secrets.txt", 3, ""},
      {"secrets.txt", 4294967310, ""},  // 2^32 + 14 is no alias of the app data folder
      {"relative.txt", std::nullopt, "relative.txt"},  // left for the scope to refuse
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto resolved = fs::resolve_path(c.given, c.base_dir, base);
    if (c.path.empty()) {
      EXPECT_FALSE(resolved);
    } else {
      ASSERT_TRUE(resolved) << resolved.error();
      EXPECT_EQ(resolved->string(), c.path);
    }
  }
}

TEST(FsWriteOptions, AbsentOrMalformedOptionsMeanCreateAndTruncate) {
  struct Case {
    std::optional<std::string> header;
    bool append, create, create_new;
  };
  const Case cases[] = {
      {std::nullopt, false, true, false},
      {"", false, true, false},
      {"{not json", false, true, false},
      {"[true]", false, true, false},
      {R"({"append":"yes"})", false, true, false},
      {R"({"append":true})", true, true, false},
      {R"({"create":false,"createNew":true})", false, false, true},
      {"%7B%22append%22%3Atrue%7D", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto o = fs::parse_write_options(c.header);
    EXPECT_EQ(o.append, c.append);
    EXPECT_EQ(o.create, c.create);
    EXPECT_EQ(o.create_new, c.create_new);
  }
  EXPECT_EQ(fs::parse_write_options(R"({"baseDir":14})").base_dir, 14);
  // A code past int's range is read whole, so it cannot wrap onto 14.
  EXPECT_EQ(fs::parse_write_options(R"({"baseDir":4294967310})").base_dir, 4294967310);
  EXPECT_EQ(fs::parse_write_options(R"({"baseDir":18446744073709551614})").base_dir, INT64_MAX);
}

TEST(PathJoin, SegmentsJoinAsTheSystemJoinsThem) {
  struct Case {
    std::vector<std::string> segments;
    std::string joined;
  };
  const Case cases[] = {
      {{"/home/u/.local/share/app", "_qavo_storage_"}, "/home/u/.local/share/app/_qavo_storage_"},
      {{"/d/", "_qavo_storage_/", "secrets.txt"}, "/d/_qavo_storage_/secrets.txt"},
      {{"/d", "", "x"}, "/d/x"},
      {{"/d", "/e", "x"}, "/e/x"},
      {{"/d/./a", "../b"}, "/d/b"},
      {{"a", "b"}, "a/b"},
      {{}, "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*path::join(c.segments), c.joined);
  }
}

}  // namespace
}  // namespace qavo::plugins
