// The command-line parser over the program's own option list. An input is
// the arguments after the program's name, each ended by a NUL byte.
//
// What must always hold: nothing throws; a failed parse says why; a
// successful one knows only the listed options, "help" and "version", gives
// a data-dir at most once, and a non-empty data-dir is absolute; the
// command's answer serializes whatever bytes the arguments held.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "fuzz_check.h"
#include "plugins/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qavo::plugins;
  static const nlohmann::ordered_json settings = qavo::config::app_config().plugins.at("cli");
  std::vector<std::string> argv{"/usr/bin/qavo"};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    std::size_t end = text.find('\0');
    if (end == std::string_view::npos) end = text.size();
    argv.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }

  auto matches = cli::parse(argv, settings, "/home/u/projects");
  if (!matches) {
    QAVO_FUZZ_CHECK(!matches.error().empty(), "a parse error says why");
    QAVO_FUZZ_CHECK(!cli::data_dir(matches), "a failed parse names no data folder");
    return 0;
  }
  for (const auto& [name, match] : matches->args) {
    QAVO_FUZZ_CHECK(name == "data-dir" || name == "help" || name == "version", "only listed options match");
    QAVO_FUZZ_CHECK(match.occurrences >= 0, "occurrences are counted up from 0");
    if (name == "data-dir") {
      QAVO_FUZZ_CHECK(match.occurrences <= 1, "data-dir is taken at most once");
      QAVO_FUZZ_CHECK(match.value.is_null() == (match.occurrences == 0), "a value is there exactly when given");
    }
  }
  if (auto dir = cli::data_dir(matches)) QAVO_FUZZ_CHECK(dir->is_absolute(), "a data folder is absolute");
  (void)cli::to_json(*matches).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
