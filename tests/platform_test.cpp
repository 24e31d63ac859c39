// What these tests catch in the Linux platform layer: an app data folder taken
// from a relative $XDG_DATA_HOME or lost when HOME is unset; a program started
// through a shell (so an argument could run a command) or with its arguments
// altered; an update package left runnable by others; a core count that ignores the
// CPU affinity the program was started with.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/platform.h"

namespace qavo::platform {
namespace {

namespace fs = std::filesystem;

// Sets or unsets a variable for the length of a scope and puts the old state back at its end, also
// when a failed ASSERT leaves the test early.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The value is copied at once, because the pointer from `getenv` may not survive the change
    // made next.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    // A variable that was unset before is unset again, not left behind as an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RoamingDataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, so no row sees the values of the one
    // before.
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto dir = current().roaming_data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->string(), c.expected) << c.xdg.value_or("(unset)");
  }
}

TEST(RoamingDataDir, WithoutHomeFallsBackToTheUserDatabase) {
  EnvVar xdg("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  auto dir = current().roaming_data_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  // The home folder differs from machine to machine, so only the shape is checked: an absolute
  // path ending in `share`.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "share");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  std::vector<std::uint8_t> a(64, 0), b(64, 0);
  ASSERT_TRUE(current().random_bytes(a).ok());
  ASSERT_TRUE(current().random_bytes(b).ok());
  // Two fills of 64 random bytes come out equal with a chance of 1 in 2^512, so equality means the
  // buffers were not filled with random data.
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(64, 0));
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qavo-spawn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The started program is our child: waiting for it needs no timing.
  void wait_child() {
    int status = 0;
    // Waits for any child and blocks until it has ended, so the files it creates are there when
    // the test looks for them.
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
  }
  fs::path dir_;
};

TEST_F(SpawnTest, ArgumentsReachTheProgramUnchangedAndNoShellRunsThem) {
  // A shell would split this at the space and run what follows the semicolon. Passed on unchanged,
  // it is simply an odd file name.
  std::string tricky = (dir_ / "a b; touch pwned").string();
  ASSERT_TRUE(current().spawn("/usr/bin/touch", {tricky, (dir_ / "$(touch pwned)").string()}).ok());
  wait_child();
  EXPECT_TRUE(fs::exists(tricky));
  EXPECT_TRUE(fs::exists(dir_ / "$(touch pwned)"));
  // A shell would have created `pwned` in the working folder, so that place is checked as well as
  // the test's own folder.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(SpawnTest, MissingProgramIsAFailure) {
  EXPECT_FALSE(current().spawn(dir_ / "no-such-program", {}).ok());
}

TEST_F(SpawnTest, ADownloadIsNeverMadeRunnableOrStartedWhereItLies) {
  fs::path package = dir_ / "update.AppImage";
  // If this script were ever run, it would leave a file `ran` next to itself, which the last check
  // looks for.
  std::ofstream(package) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\n";
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(current().start_installer(package, {"--data-dir", "/srv/my data"}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(package.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: still read and write for the
  // owner, and nothing more.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(SpawnTest, AnUpdateReplacesTheImageFileOnlyWhenTheProgramRunsFromItsMount) {
  auto self = current().current_executable();
  ASSERT_TRUE(self.ok());
  const fs::path image = dir_ / "Qavo.AppImage";
  std::ofstream(image) << "image";
  struct Case {
    const char* appimage;
    std::string appdir;
    fs::path replaced;
  };
  // A mounted AppImage holds the running program, so the folder of the test program itself plays
  // the mount.
  const std::string mount = self->parent_path().string();
  // Only the second row expects the image: there `APPIMAGE` is absolute and names a real file, and
  // `APPDIR` is the folder this program runs from. Otherwise the program itself is what an update
  // would replace.
  const std::vector<Case> cases = {
      {nullptr, "", *self},
      {image.c_str(), mount, fs::canonical(image)},
      // Inherited from an AppImage that started this program from elsewhere.
      {image.c_str(), "/tmp/.mount_Other", *self},
      {image.c_str(), "", *self},
      {"relative.AppImage", mount, *self},
      {(dir_ / "missing").c_str(), mount, *self},
  };
  for (const auto& c : cases) {
    // Each row sets or unsets both variables, so nothing is left over from the row before.
    if (c.appimage) ::setenv("APPIMAGE", c.appimage, 1);
    else ::unsetenv("APPIMAGE");
    if (!c.appdir.empty()) ::setenv("APPDIR", c.appdir.c_str(), 1);
    else ::unsetenv("APPDIR");
    auto got = current().installed_program();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.replaced) << (c.appimage ? c.appimage : "(none)") << " " << c.appdir;
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
}

TEST(UsableCores, FollowsTheCpuAffinity) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
  // Held to one processor, as `taskset -c` would start it.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  // The first processor in the present mask is used rather than number 0, which this process may
  // not be allowed to run on.
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The result is kept and the old mask put back before the check, so later tests get all their
  // processors again.
  unsigned held = usable_cores();
  ::sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(held, 1u);
}

TEST(UpdateTarget, NamesTheLinuxPackage) {
  auto t = current().update_target();
  EXPECT_EQ(t.target, "linux");
  EXPECT_EQ(t.arch, "x86_64");
  EXPECT_EQ(t.install_kind, "appimage");
}

}  // namespace
}  // namespace qavo::platform
