// What these tests catch: a write that fails part way and leaves the old file
// cut short or replaced by a half-written one (a writer that writes in place),
// a writer that renames before its data is on disk or never flushes the folder,
// a leftover temp file of an interrupted write (a whole sealed copy of the data)
// that the start does not clear, and a clear-up that takes a file, folder or
// link that the writer never made.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "framework/files/atomic_file.h"

// The flushes and renames of this program, seen as they reach the system: this
// test program's own definitions take the place of the C library's for every
// caller in it, the writer included, and pass each call on unchanged.
namespace {
std::mutex g_seen_lock;
bool g_watching = false;
std::vector<std::string> g_seen;

std::string path_of(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

void note(const std::string& event) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  if (g_watching) g_seen.push_back(event);
}
}  // namespace

extern "C" int fsync(int fd) {
  note("sync " + path_of(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  note("sync " + path_of(fd));
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  using Real = int (*)(int, const char*, int, const char*);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat"));
  note("rename " + path_of(from_dir) + "/" + from + " " + path_of(to_dir) + "/" + to);
  return real(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to) {
  using Real = int (*)(const char*, const char*);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  note(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace qavo {
namespace {

namespace fs = std::filesystem;

fs::path make_folder(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::canonical(tmpl);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A write cut short by the system (here a file-size limit, as a full disk would)
// must leave the old file whole: the new bytes only ever go to a temp file.
TEST(AtomicWrite, AWriteCutShortLeavesTheOldFileWholeAndNothingHalfWrittenBeside) {
  const fs::path dir = make_folder("qavo-cut-short");
  ASSERT_FALSE(dir.empty());
  const std::string old_text(600, 'o');
  ASSERT_TRUE(write_file_atomically(dir / "secrets.txt", old_text).ok());

  const std::string new_text(64 * 1024, 'n');
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto written = write_file_atomically(dir / "secrets.txt", new_text);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("secrets.txt"), std::string::npos) << written.error();
  const std::string now = slurp(dir / "secrets.txt");
  EXPECT_TRUE(now == old_text) << "the old file holds " << now.size() << " bytes now, " << std::count(now.begin(), now.end(), 'n')
                               << " of them new";
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"secrets.txt"}) << "no temp file stays";
  // And the next write, with room again, replaces it whole.
  ASSERT_TRUE(write_file_atomically(dir / "secrets.txt", new_text).ok());
  EXPECT_EQ(slurp(dir / "secrets.txt"), new_text);
  fs::remove_all(dir);
}

// The order that makes a crash leave the old or the new file: the temp file's
// data flushed before it is renamed over the file, and the folder flushed after.
TEST(AtomicWrite, TheTempFileIsFlushedBeforeTheRenameAndTheFolderAfterIt) {
  const fs::path dir = make_folder("qavo-flush-order");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(write_file_atomically(dir / "secrets.txt", std::string_view("old")).ok());
  {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    g_seen.clear();
    g_watching = true;
  }
  auto written = write_file_atomically(dir / "secrets.txt", std::string_view("new"));
  std::vector<std::string> seen;
  {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    g_watching = false;
    seen = g_seen;
  }
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(slurp(dir / "secrets.txt"), "new");

  std::string joined;
  for (const auto& e : seen) joined += e + "\n";
  auto rename_at = std::find_if(seen.begin(), seen.end(), [](const std::string& e) { return e.starts_with("rename "); });
  ASSERT_NE(rename_at, seen.end()) << "the file is replaced by a rename, never written in place:\n" << joined;
  // "rename <dir>/<temp> <dir>/secrets.txt"
  const std::string prefix = "rename " + dir.string() + "/";
  ASSERT_TRUE(rename_at->starts_with(prefix)) << joined;
  const std::string rest = rename_at->substr(prefix.size());
  const std::string temp = rest.substr(0, rest.find(' '));
  EXPECT_TRUE(is_atomic_temp_name(temp)) << temp;
  EXPECT_EQ(rest.substr(rest.find(' ') + 1), (dir / "secrets.txt").string()) << joined;
  EXPECT_NE(std::find(seen.begin(), rename_at, "sync " + (dir / temp).string()), rename_at)
      << "the temp file's data is flushed before the rename:\n" << joined;
  EXPECT_NE(std::find(rename_at, seen.end(), "sync " + dir.string()), seen.end())
      << "the folder is flushed after the rename:\n" << joined;
  fs::remove_all(dir);
}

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
