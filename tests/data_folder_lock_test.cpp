// What these tests catch: two programs on one data folder (each would believe
// its own copy, and one add would be lost at the next start); a lock kept
// inside the folder, where delete-all takes it away; a restart whose new
// instance finds the old one still ending and gives up; a lock that another
// folder's program would wait for.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "framework/files/data_folder_lock.h"

namespace qavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = DataFolderLock::Outcome;

class DataFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qavo-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(DataFolderLockTest, ASecondHolderOfOneFolderIsRefusedWhileAnotherFolderIsFree) {
  const fs::path folder = root_ / "data" / "_qavo_storage_";
  DataFolderLock first = DataFolderLock::acquire(folder, 0ms);
  ASSERT_EQ(first.outcome(), Outcome::held) << first.error();
  EXPECT_EQ(first.lock_file(), root_ / "data" / "_qavo_storage_.lock") << "beside the folder, not in it";
  EXPECT_FALSE(fs::exists(folder)) << "the folder itself is left to the page";

  EXPECT_EQ(DataFolderLock::acquire(folder, 200ms).outcome(), Outcome::busy);
  EXPECT_EQ(DataFolderLock::acquire(root_ / "data" / "_qavo_storage_/", 0ms).outcome(), Outcome::busy)
      << "the same folder spelt with a trailing separator";
  EXPECT_EQ(DataFolderLock::acquire(root_ / "other" / "_qavo_storage_", 0ms).outcome(), Outcome::held);
}

TEST_F(DataFolderLockTest, TheLockGoesWithItsHolder) {
  const fs::path folder = root_ / "_qavo_storage_";
  {
    DataFolderLock first = DataFolderLock::acquire(folder, 0ms);
    ASSERT_EQ(first.outcome(), Outcome::held);
  }
  EXPECT_EQ(DataFolderLock::acquire(folder, 0ms).outcome(), Outcome::held);
}

TEST_F(DataFolderLockTest, ARestartWaitsForTheInstanceThatIsEnding) {
  const fs::path folder = root_ / "_qavo_storage_";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t old_instance = ::fork();
  ASSERT_GE(old_instance, 0);
  if (old_instance == 0) {
    DataFolderLock held = DataFolderLock::acquire(folder, 0ms);
    char c = held.outcome() == Outcome::held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::usleep(400 * 1000);  // still ending when the new one starts
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(DataFolderLock::acquire(folder, 0ms).outcome(), Outcome::busy);
  auto started = std::chrono::steady_clock::now();
  DataFolderLock next = DataFolderLock::acquire(folder);
  EXPECT_EQ(next.outcome(), Outcome::held);
  EXPECT_LT(std::chrono::steady_clock::now() - started, DataFolderLock::kHandOver);
  ::waitpid(old_instance, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(DataFolderLockTest, AFolderWhoseLockCannotBeMadeIsAFailureNotAHold) {
  std::ofstream(root_ / "file") << "x";
  DataFolderLock lock = DataFolderLock::acquire(root_ / "file" / "_qavo_storage_", 0ms);
  EXPECT_EQ(lock.outcome(), Outcome::failed);
  EXPECT_FALSE(lock.error().empty());
}

}  // namespace
}  // namespace qavo
