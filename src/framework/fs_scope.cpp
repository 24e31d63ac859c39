#include "framework/fs_scope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace qavo {
namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on link chains

void push_front_components(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p.relative_path()) parts.push_back(c.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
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
  std::lock_guard lock(mutex_);
  files_.push_back(path.lexically_normal());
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

  std::vector<fs::path> trees, files;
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
  for (const auto& file : files) {
    if (real == resolve_real_path(file)) return real;
  }
  return forbidden();
}

}  // namespace qavo
