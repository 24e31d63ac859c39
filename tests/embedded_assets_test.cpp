// What these tests catch: a build step that leaves a file out, mis-sorts the
// index (binary search then misses real keys), writes streams that do not
// decode, or builds a program without its page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "assets/asset_handler.h"

namespace qavo::assets {
namespace {

namespace fs = std::filesystem;

// Checks the asset table from both ends: the one linked into this program, and the script that
// writes such tables. The first two tests read embedded_assets() directly, by key and through the
// request handler. The fixture's tests put small files into a scratch folder, run the script on it
// with node and look at the files it wrote, without compiling them.
TEST(EmbeddedAssets, EveryEntryIsFoundByItsKeyAndDecodes) {
  const AssetTable& table = embedded_assets();
  ASSERT_GT(table.size(), 0u);
  // Starts empty, which sorts before every key that begins with "/", so the first entry passes the
  // order check too.
  std::string_view previous;
  for (const AssetEntry& entry : table.entries()) {
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_TRUE(entry.key.starts_with("/"));
    EXPECT_LT(previous, entry.key);  // strictly sorted: unique keys, searchable
    previous = entry.key;
    EXPECT_TRUE(table.get(entry.key)) << "stream does not decode";
  }
}

TEST(EmbeddedAssets, ThePageIsServedFromTheProgramItself) {
  http::Request request;
  request.method = "GET";
  request.uri = "qavo://localhost/";
  http::Response r = serve_asset(embedded_assets(), request);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::header(r.headers, "Content-Type"), "text/html");
  std::string page(r.body.begin(), r.body.end());
  EXPECT_NE(page.find("<html"), std::string::npos);
}

// Input goes to "in" and the script's output to "out" below one scratch folder; the process id in
// its name keeps test programs running at the same time apart.
class AssetTableBuildStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("asset-step-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns the status of std::system as it is: 0 means the script ran and succeeded. The quotes
  // keep a path with spaces in one piece for the shell.
  int run_step() {
    std::string command = std::string("node '") + QAVO_ASSET_TABLE_SCRIPT_PATH + "' '" + (dir_ / "in").string() +
                          "' '" + (dir_ / "out").string() + "' 1 probe_table >/dev/null 2>&1";
    return std::system(command.c_str());
  }
  void write(const fs::path& relative, const std::string& content) {
    fs::create_directories((dir_ / "in" / relative).parent_path());
    std::ofstream(dir_ / "in" / relative, std::ios::binary) << content;
  }

  fs::path dir_;
};

TEST_F(AssetTableBuildStep, AFrontEndWithoutIndexHtmlFailsTheBuild) {
  write("assets/index.js", "x");
  write("sub/index.html", "<html></html>");  // not at the top: still no page
  EXPECT_NE(run_step(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "probe_table.cpp"));
}

// The files are written in another order than the one expected. By bytes "B" (0x42) comes before
// "b" (0x62), and the two bytes of the accented letter appear as \303\251. An octal escape ends
// after three digits, so the "q" after \042 stays a letter of its own.
TEST_F(AssetTableBuildStep, KeysAreWrittenInByteOrderWithOddNamesEscaped) {
  write("index.html", "<html></html>");
  write("b.js", "b");
  write("B.js", "B");
  write("dir/sp ace\"q?.txt", "odd");
  write("caf\xC3\xA9.json", "{}");
  ASSERT_EQ(run_step(), 0);
  std::ifstream in(dir_ / "out" / "probe_table.cpp");
  std::string source((std::istreambuf_iterator<char>(in)), {});
  const char* order[] = {"\"/B.js\"", "\"/b.js\"", "\"/caf\\303\\251.json\"", "\"/dir/sp ace\\042q\\077.txt\"",
                         "\"/index.html\""};
  std::size_t at = 0;
  for (const char* key : order) {
    // Each search begins where the previous key was found, so a key that is present but too early
    // counts as missing.
    std::size_t found = source.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_GT(fs::file_size(dir_ / "out" / "probe_table.bin"), 0u);
}

}  // namespace
}  // namespace qavo::assets
