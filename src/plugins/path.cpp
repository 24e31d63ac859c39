/*
 * Turns a base-directory code into a folder and joins path segments, for the page through two
 * commands and for native callers through the same functions. Each command first checks the shape
 * of its JSON body, then hands plain values to base_directory or join, and settles the call once
 * with a text or an error. No state is kept beyond the application pointer, which
 * resolve_directory reads when it runs.
 */
#include "plugins/path.h"

#include "framework/app.h"
#include "framework/uri_text.h"

namespace qavo::plugins::path {
namespace {

using nlohmann::json;

class PathService : public AppPlugin {
 public:
  PathService() {
    add_command("resolve_directory", [this](Invocation call, Resolve resolve) {
      const auto* args = std::get_if<json>(&call.body);
      const json* directory = args && args->is_object() && args->contains("directory") ? &(*args)["directory"] : nullptr;
      if (!directory || !directory->is_number_integer()) {
        return resolve(InvokeResult::failure("invalid args `directory` for command `resolve_directory`: a base directory code is required"));
      }
      auto folder = base_directory(*app_, directory_code(*directory));
      if (!folder) return resolve(InvokeResult::failure(folder.error()));
      resolve(InvokeResult::success(folder->string()));
    });
    add_command("join", [](Invocation call, Resolve resolve) {
      const auto* args = std::get_if<json>(&call.body);
      const json* paths = args && args->is_object() && args->contains("paths") ? &(*args)["paths"] : nullptr;
      std::vector<std::string> segments;
      bool valid = paths && paths->is_array();
      if (valid) {
        for (const auto& p : *paths) {
          if (!p.is_string()) {
            valid = false;
            break;
          }
          segments.push_back(p.get<std::string>());
        }
      }
      if (!valid) return resolve(InvokeResult::failure("invalid args `paths` for command `join`: a list of texts is required"));
      auto joined = join(segments);
      if (!joined) return resolve(InvokeResult::failure(joined.error()));
      resolve(InvokeResult::success(*joined));
    });
  }
  std::string_view name() const override { return "path"; }
};

}  // namespace

// Expects an integer JSON value, which resolve_directory checks beforehand. Unsigned values above
// INT64_MAX are held at that limit: 18446744073709551615 would otherwise turn into -1, while the
// limit is a code base_directory refuses.
std::int64_t directory_code(const nlohmann::json& integer) {
  if (integer.is_number_unsigned()) {
    auto value = integer.get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
  }
  return integer.get<std::int64_t>();
}

Result<std::filesystem::path> base_directory(const App& app, std::int64_t code) {
  if (code != kAppDataDirectory) return make_error("unsupported base directory: " + std::to_string(code));
  const auto& folder = app.app_data_dir();
  // The page receives the folder as text: a path that is not UTF-8 cannot be
  // handed over faithfully, so it counts as one that cannot be determined.
  if (folder.empty() || !folder.is_absolute() || !utf8_valid(folder.native())) {
    return make_error("unknown path: the app data folder cannot be determined");
  }
  return folder;
}

Result<std::string> join(const std::vector<std::string>& segments) {
  std::filesystem::path joined;
  for (const auto& segment : segments) {
    // Appending an empty path would add a trailing slash, so empty segments are skipped.
    if (segment.empty()) continue;
    joined /= segment;
  }
  // The segments "/a", "b" and "../c" give "/a/c". Normalizing "a/b/.." leaves "a/", so the loop
  // drops that slash but keeps a lone "/", and an empty list ends as ".".
  std::string text = joined.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Not `text = "."`: GCC 12 takes that for an overlapping copy (-Wrestrict, a false alarm).
  if (text.empty()) text.push_back('.');
  return text;
}

std::unique_ptr<Plugin> service() { return std::make_unique<PathService>(); }

}  // namespace qavo::plugins::path
