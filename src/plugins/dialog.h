// The dialog plug-in: the native save dialog. The path the user chooses is
// added to the file-system scope, so the export that follows may write it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/plugin.h"

namespace qavo::plugins::dialog {

struct FileFilter {
  std::string name;                     // "Qavo export files"
  std::vector<std::string> extensions;  // {"txt"}
};

struct SaveRequest {
  std::string title;
  std::string default_path;  // a file name, or a path whose folder opens first
  std::vector<FileFilter> filters;
};

// Shows a save dialog and calls `done` once, on the main thread, with the
// chosen absolute path or nothing when the user cancels.
using SavePicker = std::function<void(SaveRequest, std::function<void(std::optional<std::string>)> done)>;

// The GTK native file chooser, modal on the window "main" when it exists.
SavePicker native_save_picker(App& app);

SaveRequest parse_save_request(const nlohmann::json& args);

// `picker` null: the native one.
std::unique_ptr<Plugin> plugin(SavePicker picker = nullptr);

}  // namespace qavo::plugins::dialog
