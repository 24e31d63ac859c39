// The file-system plug-in: the five commands the page uses on its data folder
// (and on the file the save dialog returned). Every path is checked against the
// file-system scope and pinned beneath the folder that allows it, and the work
// is done relative to that handle (no link is followed there); the disk work
// runs on the worker pool. Writes replace the file atomically, with mode 0600.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo::plugins::fs {

// The options of `write_text_file` (the `options` header). Absent or
// malformed options are the defaults: create, truncate.
struct WriteOptions {
  bool append = false;
  bool create = true;
  bool create_new = false;
  std::optional<std::int64_t> base_dir;
};
WriteOptions parse_write_options(const std::optional<std::string>& header);

// A command's path argument as an absolute path: a "file:" address or a plain
// path, joined to the base folder when one is given. `base` resolves a base
// directory code to its folder.
Result<std::filesystem::path> resolve_path(const std::string& given, std::optional<std::int64_t> base_dir,
                                           const std::function<Result<std::filesystem::path>(std::int64_t)>& base);

// Removes the folder `name` in the folder open as `folder` with everything in
// it, entry by entry relative to open handles: links are removed themselves
// and never followed, so nothing outside the folder is touched even when a
// link is swapped in meanwhile. 0 or the first errno met.
int remove_tree_at(int folder, const std::string& name);

std::unique_ptr<Plugin> plugin();

}  // namespace qavo::plugins::fs
