// Qavo's configuration record and permission set: the data that makes the
// generic host this program. Fixed at build time; nothing here is read from a
// file or the environment at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "framework/context.h"
#include "framework/result.h"

namespace qavo::config {

// The front end's data folder inside the data directory.
inline constexpr std::string_view kDataFolderName = "_qavo_storage_";
// The window-state file inside the app data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// The configuration record (one value for the whole program).
const AppConfig& app_config();

// Every command name granted to window "main", in service order.
const std::vector<std::string_view>& granted_commands();

// The permission set for a run whose data directory is `data_dir`: the grant
// for window "main" and the file-system scope of `data_dir`/_qavo_storage_.
PermissionSet permission_set(const std::filesystem::path& data_dir);

// An image (PNG or SVG) decoded to `side` x `side` straight-alpha RGBA; an
// empty icon when it does not decode. The build draws the window icon with it.
Icon decode_window_icon(std::span<const std::uint8_t> image, int side);

struct ContextInputs {
  AssetBinding assets;              // the embedded asset table, unchanged
  std::filesystem::path data_dir;   // absolute: the data-dir option or the app data folder
};

// Builds the whole application context; fails only when a fixed text does not
// parse (the version, the window label).
Result<AppContext> build_generated_context(ContextInputs inputs);

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

// The body of the context thread: builds the context on a thread with an
// 8 MiB stack and joins it. Fails with "unable to create thread with 8MiB
// stack: <system error>" or with the build's own error.
Result<AppContext> run_context_thread(ContextInputs inputs);

}  // namespace qavo::config
