// The decoders of command arguments that come from the page: the write
// options header, a path argument (plain, or a "file:" address, with or
// without a base folder), the joining of path segments and the save dialog's
// options. Every decoder gets the whole input; for joining it is split at NUL
// bytes, and the dialog reads it as JSON.
//
// What must always hold: nothing throws; options that are not a JSON object
// (plain or percent-encoded) are the defaults; a "file:" address on another
// host is refused; a path joined to the base folder is absolute; joined
// segments have no "." or ".." step and no trailing "/".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "plugins/dialog.h"
#include "plugins/fs.h"
#include "plugins/path.h"

namespace {

using namespace qavo;
using namespace qavo::plugins;

Result<std::filesystem::path> base(std::int64_t code) {
  if (code == 14) return std::filesystem::path("/home/u/.local/share/app");
  return make_error("unsupported base directory: " + std::to_string(code));
}

bool has_step(const std::string& path, std::string_view step) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(start, end - start) == step) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const fs::WriteOptions options = fs::parse_write_options(text);
  if (text.find('%') == std::string::npos && !nlohmann::json::parse(text, nullptr, false).is_object()) {
    QAVO_FUZZ_CHECK(!options.append && options.create && !options.create_new && !options.base_dir,
                    "options that are not an object are the defaults");
  }

  for (std::optional<std::int64_t> base_dir : {std::optional<std::int64_t>(), std::optional<std::int64_t>(14), std::optional<std::int64_t>(3)}) {
    auto resolved = fs::resolve_path(text, base_dir, base);
    if (!resolved) {
      QAVO_FUZZ_CHECK(!resolved.error().empty(), "a refused path says why");
      continue;
    }
    QAVO_FUZZ_CHECK(!resolved->empty(), "a resolved path is not empty");
    if (base_dir == 14) QAVO_FUZZ_CHECK(resolved->is_absolute(), "a path on the base folder is absolute");
    if (base_dir == 3) QAVO_FUZZ_CHECK(resolved->is_absolute(), "an unknown base folder only takes absolute paths");
    if (text.rfind("file://", 0) == 0) {
      std::string_view host = std::string_view(text).substr(7, text.find('/', 7) - 7);
      QAVO_FUZZ_CHECK(host.empty() || host == "localhost", "a file address on another host is refused");
    }
  }

  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    segments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto joined = path::join(segments);
  QAVO_FUZZ_CHECK(joined.ok(), "segments always join");
  const std::string& j = *joined;
  QAVO_FUZZ_CHECK(!j.empty(), "a join is never empty");
  QAVO_FUZZ_CHECK(j == "/" || j.back() != '/', "a join has no trailing /");
  QAVO_FUZZ_CHECK(j == "." || !has_step(j, "."), "a join has no . step");
  if (!j.empty() && j[0] == '/') QAVO_FUZZ_CHECK(!has_step(j, ".."), "an absolute join has no .. step");

  const nlohmann::json dialog_args = nlohmann::json::parse(text, nullptr, false);
  const auto request = dialog::parse_save_request(dialog_args);
  if (!dialog_args.is_object()) QAVO_FUZZ_CHECK(request.title.empty() && request.filters.empty(), "no options, no dialog settings");
  return 0;
}
