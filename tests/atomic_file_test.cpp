// What these tests catch: a leftover temp file of an interrupted write (a
// whole sealed copy of the data) that the start does not clear, and a clear-up
// that takes a file, folder or link that the writer never made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "framework/files/atomic_file.h"

namespace qavo {
namespace {

namespace fs = std::filesystem;

TEST(AtomicTempName, MatchesTheWritersOwnFormOnly) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {".secrets.txt.qavo-tmp-Ab12Cd", true},   {".encrypt.txt.qavo-tmp-XXXXXX", true},
      {".a.qavo-tmp-000000", true},             {"secrets.txt", false},
      {"secrets.txt.qavo-tmp-Ab12Cd", false},   {".secrets.txt.qavo-tmp-Ab12C", false},
      {".secrets.txt.qavo-tmp-Ab12Cd7", false}, {".secrets.txt.qavo-tmpAb12Cd", false},
      {".secrets.txt.qavo-tmp-Ab-2Cd", false},  {".qavo-tmp-Ab12Cd", false},
      {"", false},
      // A user's own hidden files in the folder, of the old bare form.
      {".secrets.backup", false},               {".secrets.txt.Ab12Cd", false},
      {".encrypt.txt.XXXXXX", false},           {".a.000000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_atomic_temp_name(c.name), c.temp) << c.name;
}

TEST(AtomicTempName, TheWriterLeavesNothingOfThatFormBehind) {
  char tmpl[] = "/tmp/qavo-atomic-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ASSERT_TRUE(write_file_atomically(dir / "secrets.txt", std::string_view("sealed")).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secrets.txt"});
  fs::remove_all(dir);
}

TEST(LeftoverTemporaries, OnlyRegularFilesOfTheTempFormDirectlyInTheFolderGo) {
  char tmpl[] = "/tmp/qavo-leftover-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "secrets.txt") << "live";
  std::ofstream(dir / ".secrets.txt.qavo-tmp-Ab12Cd") << "old copy";
  std::ofstream(dir / ".encrypt.txt.qavo-tmp-Qq0Zz9") << "old copy";
  std::ofstream(dir / ".secrets.backup") << "the user's own copy";
  fs::create_directory(dir / ".folder.txt.qavo-tmp-Ab12Cd");
  std::ofstream(dir / "outside.txt") << "theirs";
  fs::create_symlink(dir / "outside.txt", dir / ".link.txt.qavo-tmp-Ab12Cd");
  fs::create_directory(dir / "sub");
  std::ofstream(dir / "sub" / ".below.txt.qavo-tmp-Ab12Cd") << "below";

  EXPECT_EQ(remove_leftover_temporaries(dir), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) left.push_back(e.path().lexically_relative(dir).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".folder.txt.qavo-tmp-Ab12Cd", ".link.txt.qavo-tmp-Ab12Cd", ".secrets.backup",
                                            "outside.txt", "secrets.txt", "sub", "sub/.below.txt.qavo-tmp-Ab12Cd"}));
  EXPECT_EQ(remove_leftover_temporaries(dir / "missing"), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qavo
