// The file-system scope: the folders (with everything below them) and the
// exact files the file-system commands may act on. Checks are made on the real
// path: symlinks are resolved, so a link inside an allowed folder that points
// outside it is forbidden, and folders are compared by whole components
// ("/data/_store_evil" is not below "/data/_store_"). Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace qavo {

class FsScope {
 public:
  // `trees`: allowed folders, each with everything below it. Paths must be
  // absolute; they need not exist yet.
  explicit FsScope(std::vector<std::filesystem::path> trees = {});

  // Allows one more exact path (a file the save dialog returned this run).
  void allow_file(const std::filesystem::path& path);

  // Allowed: the absolute, normalised, symlink-resolved form of `path`.
  // Refused: "forbidden path: " + path as given. Relative paths are refused
  // (callers resolve them against a base folder first).
  Result<std::filesystem::path> check(std::string_view path) const;
  bool allows(std::string_view path) const { return check(path).ok(); }

  std::vector<std::filesystem::path> trees() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> trees_;
  std::vector<std::filesystem::path> files_;
};

// Absolute path with "." and ".." removed lexically and every existing
// prefix resolved through its symlinks; the part that does not exist yet is
// appended as it is. Never fails: an unreadable prefix stays lexical.
std::filesystem::path resolve_real_path(const std::filesystem::path& absolute);

// Whole-component containment: `path` equals `root` or lies below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qavo
