// What these tests catch: a command reaching its plug-in although the grant
// does not name it, or names it for another window or origin; a refusal text
// the page cannot recognise; a grant table that lost a command the front end
// calls or gained one it must never get; the file-system scope handed to
// plug-ins other than "fs".
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/app_config.h"
#include "framework/ipc/acl.h"

namespace qavo {
namespace {

// The usual caller in these tests: window label, web view label, local flag and origin. Tests that
// vary the caller spell out all four values.
const Caller kMainLocal{"main", "main", true, "qavo://localhost"};

// Uses EXPECT with the name attached, so one run lists all the commands that lost their grant, not
// just the first.
TEST(AccessCheck, CommandsTheFrontEndCallsAreAllowedFromWindowMain) {
  PermissionSet set = config::permission_set("/data");
  for (const char* name :
       {"plugin:app|name", "plugin:cli|cli_matches", "plugin:path|resolve_directory", "plugin:path|join",
        "plugin:fs|mkdir", "plugin:fs|read_text_file", "plugin:fs|write_text_file", "plugin:fs|exists",
        "plugin:fs|remove", "plugin:dialog|save", "plugin:updater|check", "plugin:updater|download_and_install",
        "plugin:process|restart", "plugin:updater|download", "plugin:updater|install", "plugin:resources|close"}) {
    EXPECT_TRUE(set.check(name, kMainLocal).ok()) << name;
  }
}

// The last three cases pin exact matching: a trailing space, a capital "FS" and an empty name are
// refused with the same text as a command that is merely not granted. The empty name leaves two
// spaces in a row in the message.
TEST(AccessCheck, UngrantedCommandIsRefusedWithTheAclText) {
  PermissionSet set = config::permission_set("/data");
  struct Case {
    const char* command;
  } cases[] = {{"plugin:dialog|message"}, {"plugin:dialog|confirm"}, {"plugin:fs|stat"},
               {"plugin:window|close"},   {"plugin:window|set_title"}, {"plugin:window-state|save_window_state"},
               {"plugin:app|set_app_theme"}, {"plugin:fs|write_text_file "}, {"plugin:FS|write_text_file"},
               {""}};
  for (const auto& c : cases) {
    auto r = set.check(c.command, kMainLocal);
    // ASSERT, not EXPECT, because the next line reads the error, which only a refused result has.
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
  }
}

// "main2" and "mai" fail in opposite directions, one longer and one shorter than the granted
// label, so a prefix comparison either way would show up here.
TEST(AccessCheck, GrantedCommandFromAnotherWindowOrOriginIsRefused) {
  PermissionSet set = config::permission_set("/data");
  struct Case {
    Caller caller;
    bool allowed;
  } cases[] = {
      {{"main", "main", true, "qavo://localhost"}, true},
      {{"main", "other", true, "qavo://localhost"}, true},   // the window label alone matches
      {{"other", "main", true, "qavo://localhost"}, false},  // no grant names web views
      {{"main2", "main2", true, "qavo://localhost"}, false},
      {{"mai", "mai", true, "qavo://localhost"}, false},
      {{"", "", true, "qavo://localhost"}, false},
      {{"main", "main", false, "https://evil.example"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.check("plugin:fs|write_text_file", c.caller).ok(), c.allowed)
        << c.caller.window << "/" << c.caller.webview << " local=" << c.caller.local_origin;
  }
}

TEST(AccessCheck, DeniedCommandWinsOverItsGrant) {
  PermissionSet set = config::permission_set("/data");
  // A default CommandGrant, with no window named, is already enough to refuse the main window,
  // although the allowed entry for the same command is still in place.
  set.denied["plugin:fs|remove"].push_back(CommandGrant{});
  auto r = set.check("plugin:fs|remove", kMainLocal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command plugin:fs|remove not allowed by ACL");
}

TEST(AccessCheck, OnlyFileSystemCommandsReceiveTheFileSystemScope) {
  PermissionSet set = config::permission_set("/data");
  auto fs = set.check("plugin:fs|read_text_file", kMainLocal);
  ASSERT_TRUE(fs.ok());
  EXPECT_EQ(fs->fs_scope, set.fs_scope);
  // The equality above would also hold if both scopes were null, so this line makes sure there is
  // a real scope to compare.
  ASSERT_NE(fs->fs_scope, nullptr);
  auto path = set.check("plugin:path|join", kMainLocal);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->fs_scope, nullptr);
}

// The three callers differ in one respect at a time: a URL inside the pattern, a URL on another
// domain, and a local origin. The last is refused although its window label matches, since a
// remote grant does not cover local pages.
TEST(AccessCheck, RemoteGrantMatchesOnlyItsUrlPattern) {
  PermissionSet set;
  CommandGrant remote;
  remote.context = ExecutionContext::remote;
  remote.remote_urls = {"https://*.example.org/*"};
  remote.windows = {"main"};
  set.allowed["plugin:app|name"] = {remote};
  EXPECT_TRUE(set.check("plugin:app|name", {"main", "main", false, "https://a.example.org/x"}).ok());
  EXPECT_FALSE(set.check("plugin:app|name", {"main", "main", false, "https://example.com/x"}).ok());
  EXPECT_FALSE(set.check("plugin:app|name", {"main", "main", true, "qavo://localhost"}).ok());
}

TEST(GrantTable, HoldsExactlyTheGrantedNamesOnce) {
  const auto& names = config::granted_commands();
  // The total equals the sum of the per-service counts below, so adding or removing a grant means
  // changing both.
  EXPECT_EQ(names.size(), 122u);
  // The set drops repeats, so equal sizes prove that no name is listed twice.
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  std::map<std::string, int> per_service;
  // The keys come out as "app" or "fs" because the table stores names without the "plugin:" prefix
  // that callers send. A name without a bar would be counted whole under its own key and break the
  // comparison.
  for (auto n : names) per_service[std::string(n.substr(0, n.find('|')))]++;
  std::map<std::string, int> expected{{"app", 10},   {"cli", 1},       {"dialog", 2},  {"event", 4},
                                      {"fs", 19},    {"image", 5},     {"menu", 22},   {"path", 8},
                                      {"process", 2}, {"resources", 1}, {"tray", 12},  {"updater", 4},
                                      {"webview", 4}, {"window", 28}};
  EXPECT_EQ(per_service, expected);
}

// The star may match nothing, as "*" against an empty text shows, while "?" takes exactly one
// character: "m?in" fits "main" but not "min". An empty pattern fits only an empty text.
TEST(GlobMatch, MatchesTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true},   {"main", "main2", false}, {"main", "xmain", false},
               {"ma*", "main", true},    {"*", "", true},          {"m?in", "main", true},
               {"m?in", "min", false},   {"*n", "main", true},     {"a*b*c", "aXbYc", true},
               {"a*b*c", "aXbY", false}, {"", "", true},           {"", "main", false}};
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Only the first bar separates, so a second one stays in the command part. The bad names lack the
// prefix, the bar, the plug-in, the command, or everything.
TEST(CommandName, SplitsAtTheFirstBarAfterThePrefix) {
  auto n = split_command_name("plugin:fs|write|text");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->plugin, "fs");
  EXPECT_EQ(n->command, "write|text");
  for (const char* bad : {"fs|write", "plugin:fs", "plugin:|x", "plugin:fs|", ""}) {
    EXPECT_FALSE(split_command_name(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qavo
