#include "framework/files/fs_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

namespace qavo {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on link chains

void push_front_components(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The components of an absolute, normalised path, without the root and
// without the empty name a trailing separator leaves.
std::vector<std::string> components_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) {
    if (!c.empty()) out.push_back(c.string());
  }
  return out;
}

// What is left of `path` below `root`, when it lies there.
std::optional<std::vector<std::string>> below(const std::vector<std::string>& path,
                                              const std::vector<std::string>& root) {
  if (path.size() < root.size() || !std::equal(root.begin(), root.end(), path.begin())) return std::nullopt;
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
}

constexpr int kLinkOnTheWay = -1;

bool is_link_at(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Steps from `folder` into its sub-folder `name` without following a link;
// with `make`, a missing one is made first. 0, kLinkOnTheWay or an errno.
int step_into(UniqueFd& folder, const std::string& name, bool make) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int next = ::openat(folder.get(), name.c_str(), kFlags);
  if (next < 0 && errno == ENOENT && make) {
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    next = ::openat(folder.get(), name.c_str(), kFlags);
  }
  if (next < 0) {
    int err = errno;
    return err == ELOOP || is_link_at(folder.get(), name) ? kLinkOnTheWay : err;
  }
  UniqueFd opened(next);
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return kLinkOnTheWay;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  folder = std::move(opened);
  return 0;
}

// Pins the absolute path made of `parts`: every folder from "/" down to the
// one holding the last part is opened without following a link.
PinResult pin_parts(const std::vector<std::string>& parts, bool make_folders, bool granted_file) {
  PinResult out;
  if (parts.empty()) {
    out.forbidden = true;  // "/" itself: nothing holds it
    return out;
  }
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    out.error = errno;
    return out;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int r = step_into(folder, parts[i], make_folders);
    if (r == kLinkOnTheWay) {
      out.forbidden = true;
      return out;
    }
    if (r != 0) {
      out.error = r;
      return out;
    }
  }
  out.path.folder = std::move(folder);
  out.path.name = parts.back();
  out.path.granted_file = granted_file;
  return out;
}

// The file's folder resolved through its links, joined with the file's name:
// a link at the file itself is left as it is.
fs::path real_folder_and_name(const fs::path& normal) {
  fs::path p = normal;
  if (p.filename().empty()) p = p.parent_path();
  if (!p.has_parent_path() || p == p.root_path()) return p;
  return resolve_real_path(p.parent_path()) / p.filename();
}

}  // namespace

fs::path resolve_real_path(const fs::path& absolute) {
  if (!absolute.is_absolute()) return {};
  // Walk the components in the kernel's order: a link is replaced by its
  // target before any ".." that follows it is applied.
  std::deque<std::string> todo;
  push_front_components(todo, absolute);
  fs::path current = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      current = current.parent_path();
      continue;
    }
    fs::path next = current / c;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return {};
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
      target.resize(static_cast<std::size_t>(n));
      fs::path t(target);
      if (t.is_absolute()) current = "/";
      push_front_components(todo, t);
      continue;
    }
    current = std::move(next);
  }
  return current;
}

bool is_within(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

FsScope::FsScope(std::vector<fs::path> trees) : trees_(std::move(trees)) {}

void FsScope::allow_file(const fs::path& path) {
  if (!path.is_absolute()) return;
  fs::path normal = path.lexically_normal();
  GrantedFile granted{normal, real_folder_and_name(normal)};
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(granted));
}

std::vector<fs::path> FsScope::trees() const {
  std::lock_guard lock(mutex_);
  return trees_;
}

Result<fs::path> FsScope::check(std::string_view path) const {
  auto forbidden = [&] { return make_error("forbidden path: " + std::string(path)); };
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return forbidden();
  fs::path real = resolve_real_path(fs::path(std::string(path)));
  if (real.empty()) return forbidden();

  std::vector<fs::path> trees;
  std::vector<GrantedFile> files;
  {
    std::lock_guard lock(mutex_);
    trees = trees_;
    files = files_;
  }
  // Allowed entries are resolved now, not when added: the data folder may be
  // created (or a parent moved behind a link) after start.
  for (const auto& tree : trees) {
    if (is_within(real, resolve_real_path(tree))) return real;
  }
  fs::path as_file = real_folder_and_name(fs::path(std::string(path)).lexically_normal());
  for (const auto& file : files) {
    if (as_file == file.real) return real;
  }
  return forbidden();
}

PinResult FsScope::pin(std::string_view path, bool make_folders) const {
  PinResult refused;
  refused.forbidden = true;
  if (!check(path)) return refused;

  fs::path normal = fs::path(std::string(path)).lexically_normal();
  std::vector<std::string> given = components_of(normal);
  std::vector<fs::path> trees;
  std::vector<GrantedFile> files;
  {
    std::lock_guard lock(mutex_);
    trees = trees_;
    files = files_;
  }
  for (const auto& tree : trees) {
    // The folder's own path is configuration, so it may pass through links;
    // below it nothing does. The path is matched as spelt, against the
    // folder as configured or as it resolves.
    std::vector<std::string> root = components_of(resolve_real_path(tree.lexically_normal()));
    auto rest = below(given, components_of(tree.lexically_normal()));
    if (!rest) rest = below(given, root);
    if (!rest) continue;
    root.insert(root.end(), rest->begin(), rest->end());
    return pin_parts(root, make_folders, false);
  }
  fs::path as_file = real_folder_and_name(normal);
  for (const auto& file : files) {
    if (normal == file.given || as_file == file.real) return pin_parts(components_of(file.real), false, true);
  }
  return refused;
}

}  // namespace qavo
