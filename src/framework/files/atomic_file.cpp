/*
 * Replaces files by name relative to an open folder handle, and clears what interrupted
 * replacements leave. The path version opens the folder and passes its handle on. Making and
 * recognising temp names share one mark, alphabet and suffix length; after a change to these,
 * leftovers of the old form are no longer recognised. Cleanup judges a name by its form, not its
 * age, so it must not run while a write is under way in that folder.
 */
#include "framework/files/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/files/unique_fd.h"

namespace qavo {
namespace fs = std::filesystem;

namespace {

std::string system_error(int err) { return std::strerror(err); }

constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempSuffix = 6;
// Sits between the file's name and the random letters, so that no file a user
// or another program keeps in the folder (".secrets.backup") reads as ours.
constexpr std::string_view kTempMark = ".qavo-tmp-";

std::string temp_name_for(const std::string& name) {
  // One generator per thread, so concurrent writers need no lock around its state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string out = "." + name + std::string(kTempMark);
  std::uniform_int_distribution<std::size_t> pick(0, kTempLetters.size() - 1);
  for (std::size_t i = 0; i < kTempSuffix; ++i) out += kTempLetters[pick(random)];
  return out;
}

}  // namespace

// The shortest match has 1 + 1 + 10 + 6 = 18 characters, such as ".a.qavo-tmp-Ab3dE9"; without the
// "a" it has 17 and is refused.
bool is_atomic_temp_name(std::string_view name) {
  // "." + at least one character + the mark + six letters or digits
  if (name.size() < 2 + kTempMark.size() + kTempSuffix || name.front() != '.') return false;
  std::string_view suffix = name.substr(name.size() - kTempSuffix);
  std::string_view rest = name.substr(0, name.size() - kTempSuffix);
  if (!rest.ends_with(kTempMark) || rest.size() < 2 + kTempMark.size()) return false;
  return suffix.find_first_not_of(kTempLetters) == std::string_view::npos;
}

Result<void> write_file_atomically_at(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                      mode_t mode) {
  std::string temp;
  UniqueFd fd;
  // O_EXCL refuses a name already present, so a clash draws new letters, up to 100 times. Another
  // error ends the loop at once, since a new name would not cure it.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    temp = temp_name_for(name);
    fd.reset(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) return make_error("failed to create a file beside " + name + ": " + system_error(errno));
  // Keeps errno before unlinkat can overwrite it.
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return make_error(what + " " + name + ": " + system_error(err));
  };
  // Set by fchmod because the umask does not apply to it, unlike the mode given to openat.
  if (::fchmod(fd.get(), mode) != 0) return fail("failed to set the permissions of");
  if (!write_all(fd.get(), bytes)) return fail("failed to write");
  if (::fsync(fd.get()) != 0) return fail("failed to flush");
  // Closed before the rename, so an error that close reports still leaves the old file in place.
  if (::close(fd.release()) != 0) return fail("failed to write");
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail("failed to replace");
  // The caller's handle may be O_PATH, which fsync refuses, so the folder is opened again for
  // reading through it.
  UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());  // best effort: the rename is done
  return {};
}

Result<void> write_file_atomically(const fs::path& file, std::span<const std::uint8_t> bytes, mode_t mode) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  // O_PATH is enough here: the handle serves only as the base for relative names.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return make_error("failed to create a file in " + folder.string() + ": " + system_error(errno));
  auto written = write_file_atomically_at(dir.get(), file.filename().string(), bytes, mode);
  if (!written) return make_error(written.error() + " (in " + folder.string() + ")");
  return {};
}

int remove_leftover_temporaries(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return 0;
  // closedir also closes the descriptor its listing was given, so the listing gets a duplicate and
  // fd stays open for the removals.
  DIR* listing = ::fdopendir(::dup(fd.get()));
  if (!listing) return 0;
  // Names are gathered first, so no entry is removed while the folder is being read.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_atomic_temp_name(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  int removed = 0;
  for (const auto& name : leftovers) {
    struct stat st {};
    // The entry itself is examined, so a link to a regular file fails S_ISREG and stays.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<void> create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return make_error("not a folder: " + folder.string());
  }
  // Parents come first. The recursion ends at an existing folder, at the empty path of a relative
  // name, or at the root, which is its own parent.
  if (auto parent = folder.parent_path(); parent != folder) {
    auto r = create_folders(parent, mode);
    if (!r) return r;
  }
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return make_error("failed to create folder " + folder.string() + ": " + system_error(errno));
  }
  return {};
}

}  // namespace qavo
