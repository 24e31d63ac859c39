// What these tests catch in the updater plug-in's wiring: a check whose
// update cannot be downloaded by its rid, an unknown rid not refused with the
// page's text, download events that do not reach the page's channel in
// order, a program file replaced before verification (or not at all, so the
// next start runs the old version), a new program started with other
// arguments than the running one's or from the temporary folder, a download
// left behind, a process that does not end after the start (or ends after a
// failure), and a failed attempt that blocks the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "framework/app.h"
#include "framework/ipc_contract.h"
#include "platform/platform.h"
#include "plugins/updater.h"
#include "updater/test_kit.h"

namespace qavo {
namespace {

namespace fs = std::filesystem;
using namespace updater::testing;
using nlohmann::json;

class RecordingPlatform final : public platform::Platform {
 public:
  Result<void> random_bytes(std::span<std::uint8_t> out) override { return platform::current().random_bytes(out); }
  Result<fs::path> roaming_data_dir() override { return fs::temp_directory_path(); }
  Result<void> spawn(const fs::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex);
    started_program = program;
    started_bytes = slurp(program);
    started_args = args;
    return {};
  }
  Result<void> start_installer(const fs::path&, const std::vector<std::string>&) override {
    return make_error("no installer here");
  }
  platform::UpdateTarget update_target() const override { return {"linux", "x86_64", "appimage"}; }
  void task_dialog(const std::string&, const std::string&) override {}
  Result<fs::path> current_executable() override { return program; }

  fs::path program;  // the installed program the update replaces
  std::mutex mutex;
  std::optional<fs::path> started_program;
  std::string started_bytes;
  std::vector<std::string> started_args;
};

class TestApp final : public App {
 public:
  TestApp(AppContext context, platform::Platform& platform) : context_(std::move(context)), platform_(platform) {}
  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return key_; }
  const std::vector<std::string>& args() const override { return args_; }
  const fs::path& app_data_dir() const override { return data_; }
  platform::Platform& platform() const override { return platform_; }
  const PluginRegistry& plugins() const override { return registry_; }
  WorkerPool& pool() override { return pool_; }
  Window* window(std::string_view) override { return nullptr; }
  void eval_script(std::string_view, std::string script) override { scripts.push_back(std::move(script)); }
  void exit(int code) override { exit_code = code; }

  std::vector<std::string> scripts;  // main thread only
  std::atomic<int> exit_code{-1};

 private:
  AppContext context_;
  platform::Platform& platform_;
  std::string key_ = "key";
  std::vector<std::string> args_ = {"/usr/bin/qavo", "--data-dir", "/home/u/my data"};
  fs::path data_ = fs::temp_directory_path();
  PluginRegistry registry_;
  WorkerPool pool_{2};
};

class UpdaterPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plug-in downloads beneath the system's temporary folder and leaves a started
    // package there: keep those inside this test's own folder.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
    fs::create_directories(dir_.path() / "tmp");
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    fs::create_directories(dir_.path() / "bin");
    platform_.program = dir_.path() / "bin" / "qavo";
    spit(platform_.program, kOldProgram);
    fs::permissions(platform_.program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    certs_ = make_certificates(dir_.path());
    key_ = make_key_pair(dir_.path(), "update");
    other_ = make_key_pair(dir_.path(), "other");
    fs::create_directories(dir_.path() / "www");
    service_.emplace(certs_, dir_.path() / "www", dir_.path() / "log");
    AppContext context;
    context.package.version = *SemVer::parse("2.1.1");
    context.config.plugins["updater"] = {
        {"endpoints", {service_->url("/releases/manifests/{{target}}/latest.json")}}, {"pubkey", key_.text}};
    ::setenv("QAVO_TEST_UPDATE_CA_FILE", certs_.ca.c_str(), 1);
    app_.emplace(std::move(context), platform_);
    plugin_ = plugins::updater::plugin();
    ASSERT_TRUE(plugin_->initialize(*app_).ok());
    ::unsetenv("QAVO_TEST_UPDATE_CA_FILE");
  }

  // Publishes a release whose package is `package`, signed with `signer`.
  void publish(const std::string& package, const KeyPair& signer) {
    fs::path file = dir_.path() / "www" / "pkg" / "qavo";
    spit(file, package);
    json manifest = {{"version", "2.1.2"},
                     {"platforms", {{"linux-x86_64", {{"url", service_->url("/pkg/qavo")}, {"signature", sign(signer, file)}}}}}};
    spit(dir_.path() / "www" / "releases" / "manifests" / "linux" / "latest.json", manifest.dump());
  }

  // Runs a command, turning the main loop until it answers or `until` holds.
  std::optional<InvokeResult> call(const std::string& command, json args, std::function<bool()> until = nullptr) {
    auto answer = std::make_shared<std::optional<InvokeResult>>();
    auto mutex = std::make_shared<std::mutex>();
    Invocation invocation{"updater", command, std::move(args), {}, {}};
    (*plugin_->command(command))(std::move(invocation), [answer, mutex](InvokeResult r) {
      std::lock_guard lock(*mutex);
      *answer = std::move(r);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      {
        std::lock_guard lock(*mutex);
        if (*answer) break;
      }
      if (until && until()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::lock_guard lock(*mutex);
    return *answer;
  }

  bool temp_is_empty() const { return fs::is_empty(dir_.path() / "tmp"); }
  std::vector<std::string> bin_listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() / "bin")) out.push_back(e.path().filename().string());
    return out;
  }

  static constexpr std::string_view kOldProgram = "\x7F" "ELF the running version";

  std::string channel() const { return std::string(ipc_contract::kChannelPrefix) + "4242"; }

  // The events the page's channel received, in order of arrival.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& s : app_->scripts) {
      for (const char* e : {"Started", "Progress", "Finished"}) {
        if (s.find(std::string("\"") + e + "\"") != std::string::npos) out.push_back(e);
      }
    }
    return out;
  }

  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  ScratchDir dir_;
  std::optional<std::string> saved_tmpdir_;
  TestCertificates certs_;
  KeyPair key_, other_;
  std::optional<UpdateService> service_;
  RecordingPlatform platform_;
  // The app (and its worker pool) goes first, so no task outlives the plug-in.
  std::unique_ptr<Plugin> plugin_;
  std::optional<TestApp> app_;
};

TEST_F(UpdaterPluginTest, CheckThenInstallStartsTheVerifiedPackageAndEndsTheProgram) {
  const std::string package = "\x7F" "ELF" + std::string(200000, 'q');
  publish(package, key_);
  auto checked = call("check", json::object());
  ASSERT_TRUE(checked && checked->ok) << std::get<json>(checked->value).dump();
  json meta = std::get<json>(checked->value);
  EXPECT_EQ(meta["version"], "2.1.2");
  EXPECT_EQ(meta["currentVersion"], "2.1.1");

  auto answer = call("download_and_install", {{"onEvent", channel()}, {"rid", meta["rid"]}},
                     [&] { return app_->exit_code != -1; });
  EXPECT_FALSE(answer) << "the page got an answer although the program ends";
  EXPECT_EQ(app_->exit_code, 0);
  std::lock_guard lock(platform_.mutex);
  // The installed program itself is the new version, and it is what starts.
  ASSERT_TRUE(platform_.started_program);
  EXPECT_EQ(*platform_.started_program, platform_.program);
  EXPECT_EQ(platform_.started_bytes, package);
  EXPECT_EQ(slurp(platform_.program), package);
  EXPECT_EQ(platform_.started_args, (std::vector<std::string>{"--data-dir", "/home/u/my data"}));
  EXPECT_EQ(fs::status(platform_.program).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(bin_listing(), std::vector<std::string>{"qavo"});
  EXPECT_TRUE(temp_is_empty()) << "the download stayed in the temporary folder";
  auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "Started");
  EXPECT_EQ(seen.back(), "Finished");
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "Progress");
}

TEST_F(UpdaterPluginTest, FailuresRejectTheCallAndTheProgramKeepsRunning) {
  auto unknown = call("download_and_install", {{"onEvent", channel()}, {"rid", 99}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::get<json>(unknown->value), "The resource id 99 is invalid.");

  publish("\x7F" "ELF" + std::string(1000, 'x'), other_);
  auto meta = std::get<json>(call("check", json::object())->value);
  auto refused = call("download_and_install", {{"onEvent", channel()}, {"rid", meta["rid"]}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(std::get<json>(refused->value), "The signature was created with a different key than the one provided");
  EXPECT_EQ(app_->exit_code, -1);
  {
    std::lock_guard lock(platform_.mutex);
    EXPECT_FALSE(platform_.started_program);
  }
  EXPECT_EQ(events().back(), "Finished");
  EXPECT_EQ(slurp(platform_.program), kOldProgram);
  EXPECT_EQ(bin_listing(), std::vector<std::string>{"qavo"});
  EXPECT_TRUE(temp_is_empty());

  // A verified package that is no Linux program replaces nothing.
  publish("#!/bin/sh\necho not a program\n", key_);
  auto script = std::get<json>(call("check", json::object())->value);
  auto not_elf = call("download_and_install", {{"onEvent", channel()}, {"rid", script["rid"]}});
  ASSERT_TRUE(not_elf);
  EXPECT_EQ(std::get<json>(not_elf->value), "invalid updater binary format");
  EXPECT_EQ(slurp(platform_.program), kOldProgram);
  EXPECT_TRUE(temp_is_empty());
  EXPECT_EQ(app_->exit_code, -1);

  // The next attempt, with a good release, goes through.
  publish("\x7F" "ELF" + std::string(1000, 'y'), key_);
  auto again = std::get<json>(call("check", json::object())->value);
  EXPECT_NE(again["rid"], meta["rid"]);
  call("download_and_install", {{"onEvent", channel()}, {"rid", again["rid"]}}, [&] { return app_->exit_code != -1; });
  EXPECT_EQ(app_->exit_code, 0);
}

}  // namespace
}  // namespace qavo
