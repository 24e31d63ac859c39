// The path service: the app data folder and joining path segments.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo {
class App;
}

namespace qavo::plugins::path {

// The page's base-directory code for the app data folder.
inline constexpr int kAppDataDirectory = 14;

// The folder of a base-directory code; only the app data folder is known here.
Result<std::filesystem::path> base_directory(const App& app, int code);

// Segments joined with "/"; an absolute segment starts over, as the system's
// path joining does, and "." and ".." are resolved in the text.
Result<std::string> join(const std::vector<std::string>& segments);

std::unique_ptr<Plugin> service();

}  // namespace qavo::plugins::path
