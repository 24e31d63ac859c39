/*
 * Fills a temp file through one descriptor and gives it the target's name only once complete.
 * Permissions, data, flush and close must each succeed before the rename, and a failure at any of
 * these steps or at the rename itself unlinks the temp name. Making folders is a separate call,
 * which has to come first where the folder may be missing.
 */
#include "framework/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qavo {
namespace fs = std::filesystem;

namespace {

std::string system_error(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<void> write_file_atomically(const fs::path& file, std::span<const std::uint8_t> bytes, mode_t mode) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return make_error("failed to create a file in " + folder.string() + ": " + system_error(errno));
  // errno is saved first because unlink may overwrite it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlink(temp.c_str());
    return make_error(what + " " + file.string() + ": " + system_error(err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("failed to set the permissions of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("failed to flush");
  // Closed by hand because close can still report a write error, which the destructor would drop.
  if (::close(fd.release()) != 0) return fail("failed to write");
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail("failed to replace");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());  // best effort: the rename is done
  return {};
}

Result<void> create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_error("not a folder: " + folder.string());
  }
  // The root is its own parent, which ends the recursion; a relative "a/b" goes down to the empty
  // path, then makes "a" and "a/b".
  if (auto parent = folder.parent_path(); parent != folder) {
    auto r = create_folders(parent, mode);
    if (!r) return r;
  }
  // EEXIST covers a folder made since the stat, and "a/b/", whose parent call has just made "a/b".
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return make_error("failed to create folder " + folder.string() + ": " + system_error(errno));
  }
  return {};
}

}  // namespace qavo
