// The file-system scope: the folders (with everything below them) and the
// exact files the file-system commands may act on. Checks are made on the real
// path: symlinks are resolved, so a link inside an allowed folder that points
// outside it is forbidden, and folders are compared by whole components
// ("/data/_store_evil" is not below "/data/_store_"). Thread-safe.
//
// A check alone is not enough to act on: a link swapped into the path after
// the check would be followed by the open that comes next. Commands therefore
// `pin` a path: the folder that holds it is opened one component at a time,
// never following a link, and the work is done relative to that handle.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/files/unique_fd.h"
#include "framework/result.h"

namespace qavo {

// An allowed path held in place: an open handle on the folder that holds it
// (opened without following any link on the way) and the name in that folder.
// Work done relative to `folder` stays where the check put it, whatever is
// renamed or linked into the path meanwhile.
struct PinnedPath {
  UniqueFd folder;   // an O_PATH handle: usable as the folder of *at() calls
  std::string name;  // one component, never "", "." or ".."
  // Reached only as a file the save dialog returned: allowed as a regular
  // file or as a file still to be made, never as a folder or a link.
  bool granted_file = false;
};

struct PinResult {
  PinnedPath path;
  bool forbidden = false;  // outside the scope, or a link on the way
  int error = 0;           // otherwise a folder on the way failed to open (ENOENT: missing)
  bool ok() const { return !forbidden && error == 0; }
};

class FsScope {
 public:
  // `trees`: allowed folders, each with everything below it. Paths must be
  // absolute; they need not exist yet.
  explicit FsScope(std::vector<std::filesystem::path> trees = {});

  // Allows one more exact path (a file the save dialog returned this run).
  // Its folder is taken as it resolves now; the file itself never passes
  // through a link, and is never a folder (see PinnedPath::granted_file).
  void allow_file(const std::filesystem::path& path);

  // Allowed: the absolute, normalised, symlink-resolved form of `path`.
  // Refused: "forbidden path: " + path as given. Relative paths are refused
  // (callers resolve them against a base folder first).
  Result<std::filesystem::path> check(std::string_view path) const;
  bool allows(std::string_view path) const { return check(path).ok(); }

  // Checks `path` as above and pins it. `make_folders`: folders missing on
  // the way to an allowed folder's path are made (0700); never for a granted
  // file, whose folder the user chose and which must exist.
  PinResult pin(std::string_view path, bool make_folders = false) const;

  std::vector<std::filesystem::path> trees() const;

 private:
  mutable std::mutex mutex_;
  struct GrantedFile {
    std::filesystem::path given;  // as the dialog returned it, normalised
    std::filesystem::path real;   // its folder's real path at the grant + its name
  };
  std::vector<std::filesystem::path> trees_;
  std::vector<GrantedFile> files_;
};

// Absolute path with "." and ".." removed lexically and every existing
// prefix resolved through its symlinks; the part that does not exist yet is
// appended as it is. Never fails: an unreadable prefix stays lexical.
std::filesystem::path resolve_real_path(const std::filesystem::path& absolute);

// Whole-component containment: `path` equals `root` or lies below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace qavo
