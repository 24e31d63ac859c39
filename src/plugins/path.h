// The path service: the app data folder and joining path segments.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo {
class App;
}

namespace qavo::plugins::path {

// The page's base-directory code for the app data folder.
inline constexpr int kAppDataDirectory = 14;

// The page's integer code read whole: a number past the range of a narrower type
// must stay itself (and be refused), never wrap onto a code that names a folder.
std::int64_t directory_code(const nlohmann::json& integer);

// The folder of a base-directory code; only the app data folder is known here.
Result<std::filesystem::path> base_directory(const App& app, std::int64_t code);

// Segments joined with "/"; an absolute segment starts over, as the system's
// path joining does, and "." and ".." are resolved in the text.
Result<std::string> join(const std::vector<std::string>& segments);

std::unique_ptr<Plugin> service();

}  // namespace qavo::plugins::path
