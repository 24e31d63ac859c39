/*
 * Builds a CLI11 parser from the settings, runs it over the arguments and turns the outcome into a
 * list of matches or an error. `parse` keeps no state, so the start can use it to find the data
 * folder separately from the plug-in. `CliPlugin::initialize` stores its own result, and the
 * command handler converts that to JSON on each call.
 */
#include "plugins/cli.h"

#include <CLI/CLI.hpp>

#include "framework/app.h"

namespace qavo::plugins::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataDir = "data-dir";

// An empty value stays empty so that `data_dir` can treat it as not given. The rest is text work
// without a look at the disk: "../x/./data" against /home/u becomes /home/x/data, and links are
// not resolved.
std::string make_absolute(const std::string& value, const fs::path& cwd) {
  if (value.empty()) return value;
  fs::path p(value);
  if (p.is_relative()) p = cwd / p;
  return p.lexically_normal().string();
}

// The parser writes into `value` or `flag` through references taken when the option is added, so
// an element must not move after that.
struct Known {
  std::string name;
  bool takes_value = false;
  CLI::Option* option = nullptr;
  std::string value;
  bool flag = false;
};

}  // namespace

const ArgMatch* Matches::find(std::string_view name) const {
  for (const auto& [n, m] : args) {
    if (n == name) return &m;
  }
  return nullptr;
}

Result<Matches> parse(const std::vector<std::string>& argv, const nlohmann::ordered_json& settings,
                      const fs::path& cwd) {
  std::string description = settings.value("description", std::string());
  CLI::App app{description, argv.empty() ? std::string("qavo") : fs::path(argv.front()).filename().string()};
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", std::string(), "Print version information");

  std::vector<Known> known;
  const auto& args = settings.contains("args") ? settings["args"] : nlohmann::ordered_json::array();
  // Reserving for the whole list keeps push_back from reallocating, which would leave the parser
  // with references to freed elements.
  known.reserve(args.size());
  for (const auto& spec : args) {
    Known k;
    k.name = spec.value("name", std::string());
    k.takes_value = spec.value("takesValue", false);
    std::string names = "--" + k.name;
    // With name "data-dir" and short "d" this gives "-d,--data-dir".
    if (auto s = spec.value("short", std::string()); !s.empty()) names = "-" + s + "," + names;
    known.push_back(std::move(k));
    Known& added = known.back();
    if (added.takes_value) {
      added.option = app.add_option(names, added.value)->expected(1);
    } else {
      added.option = app.add_flag(names, added.flag);
    }
    // Giving an option twice is a parse error unless its settings allow repeats.
    if (!spec.value("multipleOccurrences", false)) {
      added.option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
  }

  std::vector<const char*> raw;
  for (const auto& a : argv) raw.push_back(a.c_str());
  // The parser takes the first entry as the program name, so there must be one even for an empty
  // `argv`.
  if (raw.empty()) raw.push_back("qavo");

  Matches matches;
  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    matches.args.push_back({"help", ArgMatch{app.help(), 0}});
    return matches;
  } catch (const CLI::CallForAllHelp&) {
    matches.args.push_back({"help", ArgMatch{app.help(), 0}});
    return matches;
  } catch (const CLI::CallForVersion&) {
    matches.args.push_back({"version", ArgMatch{nullptr, 0}});
    return matches;
  } catch (const CLI::ParseError& e) {
    return make_error(e.what());
  }

  // Every configured argument gets an entry, given or not. A repeatable flag given twice has the
  // value true and 2 occurrences; an absent one has null and 0.
  for (const auto& k : known) {
    ArgMatch m;
    m.occurrences = static_cast<int>(k.option->count());
    if (m.occurrences == 0) {
      m.value = nullptr;
    } else if (k.takes_value) {
      m.value = k.name == kDataDir ? make_absolute(k.value, cwd) : k.value;
    } else {
      m.value = true;
    }
    matches.args.push_back({k.name, std::move(m)});
  }
  return matches;
}

nlohmann::ordered_json to_json(const Matches& matches) {
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  for (const auto& [name, m] : matches.args) {
    args[name] = {{"value", m.value}, {"occurrences", m.occurrences}};
  }
  return {{"args", args}, {"subcommand", nullptr}};
}

std::optional<fs::path> data_dir(const Result<Matches>& matches) {
  // A failed parse, an absent option and an empty value all give nothing, which lets the caller
  // fall back to its default folder.
  if (!matches) return std::nullopt;
  const ArgMatch* m = matches->find(kDataDir);
  if (!m || !m->value.is_string()) return std::nullopt;
  auto text = m->value.get<std::string>();
  if (text.empty()) return std::nullopt;
  return fs::path(text);
}

namespace {

class CliPlugin final : public Plugin {
 public:
  CliPlugin() {
    add_command("cli_matches", [this](Invocation, Resolve resolve) {
      if (matches_.ok()) {
        // Values are UTF-8 text (the start refuses a data folder that is not),
        // but a conversion of the answer must never throw on a worker.
        auto text = to_json(*matches_).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        // Going through text also converts the ordered JSON into the plain type the answer takes.
        resolve(InvokeResult::success(nlohmann::json::parse(text)));
      } else {
        resolve(InvokeResult::failure(matches_.error()));
      }
    });
  }
  std::string_view name() const override { return "cli"; }

  Result<void> initialize(App& app) override {
    const auto& plugins = app.context().config.plugins;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // The working folder may have been deleted; relative paths then start at the root.
    if (ec) cwd = "/";
    matches_ = parse(app.args(), plugins.contains("cli") ? plugins["cli"] : nlohmann::ordered_json::object(), cwd);
    return {};
  }

 private:
  // Until `initialize` has run, the command answers with this error and not with an empty match
  // list.
  Result<Matches> matches_ = make_error("the command line has not been parsed");
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<CliPlugin>(); }

}  // namespace qavo::plugins::cli
