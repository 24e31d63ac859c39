// The command-line plug-in: parses the program's arguments once at start,
// from the option list of its settings, and answers `plugin:cli|cli_matches`.
// The parser's own --help and --version neither print nor end the program:
// they show up in the matches. Any other parse error makes the command fail
// with the parser's text, while the program still starts.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo::plugins::cli {

// One known argument: its value (null when absent; text for an option with a
// value; true for a flag) and how often it was given.
struct ArgMatch {
  nlohmann::json value;
  int occurrences = 0;
};

struct Matches {
  // In the settings' order; after --help only "help", after --version only "version".
  std::vector<std::pair<std::string, ArgMatch>> args;
  const ArgMatch* find(std::string_view name) const;
};

// Parses `argv` (argv[0] is the program) against `settings` ({"description",
// "args": [{"name", "short", "takesValue", "multipleOccurrences"}]}). Values
// of options named "data-dir" that are relative are made absolute against `cwd`.
Result<Matches> parse(const std::vector<std::string>& argv, const nlohmann::ordered_json& settings,
                      const std::filesystem::path& cwd);

// The command's answer: {"args": {name: {"value", "occurrences"}}, "subcommand": null}.
nlohmann::ordered_json to_json(const Matches& matches);

// The data directory the arguments name: a non-empty `data-dir` value.
std::optional<std::filesystem::path> data_dir(const Result<Matches>& matches);

std::unique_ptr<Plugin> plugin();

}  // namespace qavo::plugins::cli
