#include "framework/files/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "framework/files/atomic_file.h"

namespace qavo {

DataFolderLock DataFolderLock::acquire(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
  DataFolderLock lock;
  std::filesystem::path normal = folder.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  lock.lock_file_ = normal.parent_path() / (normal.filename().string() + ".lock");
  if (auto made = create_folders(lock.lock_file_.parent_path(), 0700); !made) {
    lock.error_ = made.error();
    return lock;
  }
  // O_NOFOLLOW: a link planted at the lock's name is not followed to make a
  // file elsewhere. Close-on-exec: a program this one starts (a restart) must
  // not inherit the lock and then wait for itself.
  lock.fd_.reset(::open(lock.lock_file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.fd_.valid()) {
    lock.error_ = lock.lock_file_.string() + ": " + std::strerror(errno);
    return lock;
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.outcome_ = Outcome::held;
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      lock.error_ = lock.lock_file_.string() + ": " + std::strerror(errno);
      lock.fd_.reset();
      return lock;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  lock.outcome_ = Outcome::busy;
  lock.fd_.reset();
  return lock;
}

}  // namespace qavo
