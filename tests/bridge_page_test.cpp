// What this test catches: a bridge that works against fakes but not in the
// real window (scheme registration, CORS, origin, the injected key, raw bodies,
// the channel path through script evaluation and fetch, the message-channel
// fallback, a fetch the page replaced after the bridge carrying a call, the
// engine's modal dialogs opening for alert and confirm, a frame of another
// origin that reaches the host's message handler). The page runs its
// checks under Xvfb, writes a report into the data folder and ends the program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/ipc_contract.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(BridgeInTheRealWindow, ThePageReachesTheHostThroughEveryPathOfTheBridge) {
  fs::path root = fs::temp_directory_path() / ("bridge-page-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "xdg");
  // The guard against a hung window is generous; the run takes a few seconds.
  std::string command = "XDG_DATA_HOME='" + (root / "xdg").string() + "' timeout 120 xvfb-run -a '" +
                        QAVO_BRIDGE_PAGE_HOST + "' --data-dir '" + (root / "data").string() + "' >'" +
                        (root / "log.txt").string() + "' 2>&1";
  int status = std::system(command.c_str());
  std::ifstream log(root / "log.txt");
  std::string log_text((std::istreambuf_iterator<char>(log)), {});
  ASSERT_TRUE(WIFEXITED(status)) << log_text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log_text;

  std::ifstream in(root / "data" / "_qavo_storage_" / "bridge-report.json");
  ASSERT_TRUE(in.good()) << "no report; program output:\n" << log_text;
  json report = json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object());
  const json& steps = report["steps"];
  EXPECT_TRUE(report["bridge"].get<bool>());
  EXPECT_EQ(steps["name"], json({{"ok", true}, {"value", "Qavo"}}));
  EXPECT_EQ(steps["refused"], json({{"ok", false}, {"value", "Command plugin:dialog|confirm not allowed by ACL"}}));
  EXPECT_EQ(steps["alert"], json({{"ok", false}, {"value", "Command plugin:dialog|message not allowed by ACL"}}));
  EXPECT_EQ(steps["confirm"], json({{"ok", false}, {"value", "Command plugin:dialog|confirm not allowed by ACL"}}));
  EXPECT_EQ(steps["write"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(steps["read"], json({{"ok", true}, {"value", "{\"format\":4,\"name\":\"caf\xC3\xA9 \xF0\x9F\x94\x91\"}"}}));
  EXPECT_EQ(steps["forbidden"], json({{"ok", false}, {"value", "forbidden path: /etc/hostname"}}));
  EXPECT_EQ(steps["channel"], json({{"ok", true}, {"value", json::array({0, 1, "large:20000", 3, 4})}}));
  EXPECT_EQ(steps["pageFetchUnused"], json({{"ok", true}, {"value", {"Qavo", 0}}}));
  EXPECT_EQ(steps["fallback"],
            json({{"ok", true},
                  {"value", {"over the message channel", "Qavo", "Command plugin:dialog|confirm not allowed by ACL",
                             "{\"format\":4,\"name\":\"caf\xC3\xA9 \xF0\x9F\x94\x91\"}"}}}));
  // The foreign frame found no handler and no way into the top frame, and the
  // host got the fallback's messages only.
  const json contract = json::parse(qavo::ipc_contract::kContractJson);
  EXPECT_EQ(steps["foreignFrame"], json({{"ok", true},
                                         {"value",
                                          {{"handlerName", contract["messageHandler"]},
                                           {"relayEvent", contract.value("messageEvent", json())},
                                           {"handler", false},
                                           {"posted", 0},
                                           {"parentDocument", "blocked"}}}}));
  EXPECT_EQ(steps["handlerCalls"], json({{"ok", true}, {"value", 5}}));
  fs::remove_all(root);
}

}  // namespace
