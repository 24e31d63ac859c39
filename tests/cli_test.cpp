// What these tests catch: a data-dir option that is lost, kept relative, or
// accepted twice; --help or --version that print or end the program instead of
// showing up in the matches; a parse error that is swallowed (the command must
// fail with the parser's text) or that stops the program.
#include <gtest/gtest.h>

#include "config/app_config.h"
#include "plugins/cli.h"

namespace qavo::plugins::cli {
namespace {

// Runs argument lists through the parser with the application's own "cli" configuration and checks
// what comes out. The helper puts a program path in front, because the parser does not count the
// first element as an argument, and fixes the working folder at /home/u/projects so that relative
// values have a predictable result. The tests then read the parse result entry by entry, through
// data_dir, which reduces it to an optional path, or through to_json, which gives its text form.
Result<Matches> run(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/qavo");
  return parse(args, config::app_config().plugins["cli"], "/home/u/projects");
}

// A relative value is joined to the working folder and then normalised: "./q/../p" becomes
// /home/u/projects/q/../p and ends as /home/u/projects/p. An empty value stays empty and does not
// turn into the working folder.
TEST(CliParse, DataDirValueAndOccurrences) {
  struct Case {
    std::vector<std::string> args;
    nlohmann::json value;
    int occurrences;
  } cases[] = {
      {{}, nullptr, 0},
      {{"-d", "/srv/q"}, "/srv/q", 1},
      {{"--data-dir", "/srv/q"}, "/srv/q", 1},
      {{"--data-dir=/srv/q"}, "/srv/q", 1},
      {{"-d/srv/q"}, "/srv/q", 1},
      {{"-d", "rel/q"}, "/home/u/projects/rel/q", 1},
      {{"-d", "./q/../p"}, "/home/u/projects/p", 1},
      {{"-d", ""}, "", 1},
      {{"-d", "/path with spaces/é"}, "/path with spaces/é", 1},
  };
  for (const auto& c : cases) {
    auto m = run(c.args);
    ASSERT_TRUE(m.ok()) << m.error();
    const ArgMatch* d = m->find("data-dir");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->value, c.value) << ::testing::PrintToString(c.args);
    EXPECT_EQ(d->occurrences, c.occurrences);
    // The option has its entry even when it was not given, with a null value and 0 occurrences, so
    // the count, not the entry, tells whether it was typed.
    EXPECT_EQ(m->args.size(), 1u);
  }
}

TEST(CliParse, ParseErrorsFailWithTheParserText) {
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"-d"}, "data-dir"},
      {{"-d", "/a", "-d", "/b"}, "data-dir"},
      {{"stray"}, "stray"},
      {{"--automation"}, "--automation"},
  };
  for (const auto& c : cases) {
    auto m = run(c.args);
    ASSERT_FALSE(m.ok()) << ::testing::PrintToString(c.args);
    EXPECT_NE(m.error().find(c.fragment), std::string::npos) << m.error();
    // data_dir takes the whole result, failed or not, and a failed parse yields no folder.
    EXPECT_FALSE(data_dir(m).has_value());
  }
}

TEST(CliParse, HelpAndVersionShowUpInTheMatchesOnly) {
  for (const char* flag : {"--help", "-h"}) {
    auto m = run({flag, "-d", "/x"});
    ASSERT_TRUE(m.ok());
    // Help displaces the other matches: "-d /x" was given too, yet the single entry is "help", so
    // data_dir finds nothing.
    ASSERT_EQ(m->args.size(), 1u);
    EXPECT_EQ(m->args[0].first, "help");
    EXPECT_EQ(m->args[0].second.occurrences, 0);
    ASSERT_TRUE(m->args[0].second.value.is_string());
    std::string help = m->args[0].second.value.get<std::string>();
    EXPECT_NE(help.find("Qavo: Qavo is time-based 2FA tokens manager"), std::string::npos) << help;
    EXPECT_NE(help.find("--data-dir"), std::string::npos);
    EXPECT_FALSE(data_dir(m).has_value());
  }
  auto v = run({"--version"});
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->args.size(), 1u);
  EXPECT_EQ(v->args[0].first, "version");
  EXPECT_TRUE(v->args[0].second.value.is_null());
  EXPECT_EQ(v->args[0].second.occurrences, 0);
}

// An empty value still parses, as one occurrence, so it is data_dir that has to treat it like an
// option that was not given.
TEST(CliParse, EmptyDataDirDoesNotCount) {
  EXPECT_FALSE(data_dir(run({"-d", ""})).has_value());
  EXPECT_FALSE(data_dir(run({"--data-dir="})).has_value());
  EXPECT_FALSE(data_dir(run({})).has_value());
  EXPECT_EQ(data_dir(run({"-d", "q"})), std::filesystem::path("/home/u/projects/q"));
}

TEST(CliMatchesJson, HasArgsAndANullSubcommand) {
  auto m = run({"-d", "/srv/q"});
  ASSERT_TRUE(m.ok());
  // Comparing the dumped text fixes the key order as well: "value" stands before "occurrences",
  // which a json object with sorted keys would reverse.
  EXPECT_EQ(to_json(*m).dump(),
            R"({"args":{"data-dir":{"value":"/srv/q","occurrences":1}},"subcommand":null})");
  auto none = run({});
  EXPECT_EQ(to_json(*none).dump(), R"({"args":{"data-dir":{"value":null,"occurrences":0}},"subcommand":null})");
}

}  // namespace
}  // namespace qavo::plugins::cli
