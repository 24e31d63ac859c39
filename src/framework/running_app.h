// The running application behind App, as AppBuilder::run makes and runs it:
// its plug-in registry, worker pool, web context and windows, the event loop
// and the exit path. Framework-internal.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/app_windows.h"

namespace qavo {

struct AppBuilder::State {
  std::vector<std::string> args;
  platform::Platform* platform = nullptr;
  std::string invoke_key;
  PluginRegistry services;
  PluginRegistry plugins;
  IpcHandlerFactory ipc_factory;
  std::vector<std::string> user_scripts;
  std::vector<std::string> host_world_scripts;
  std::vector<std::pair<std::string, MessageHandler>> message_handlers;
};

class RunningApp final : public App {
 public:
  RunningApp(AppContext context, AppBuilder::State& state, std::filesystem::path app_data_dir);
  ~RunningApp() override;

  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return state_.invoke_key; }
  const std::vector<std::string>& args() const override { return state_.args; }
  const std::filesystem::path& app_data_dir() const override { return app_data_dir_; }
  platform::Platform& platform() const override;
  const PluginRegistry& plugins() const override { return registry_; }
  WorkerPool& pool() override { return pool_; }
  Window* window(std::string_view label) override { return windows_->find(label); }
  void eval_script(std::string_view window_label, std::string script) override;
  void exit(int code) override;
  bool exiting() const { return exiting_; }

  // Start-up steps, in this order; each failure is fatal.
  Result<void> initialize_plugins();
  Result<void> create_web_context();
  void install_signal_handlers();
  // The windows are made on the loop's first iteration (its "ready" event).
  void create_windows_when_ready();
  // Runs the loop to its end and returns the exit code.
  int run_loop();
  // Set when start-up failed inside the loop; the run then ends with it.
  const std::string& startup_error() const { return startup_error_; }

 private:
  void fail_running(const std::string& text);

  AppContext context_;
  AppBuilder::State& state_;
  std::filesystem::path app_data_dir_;
  PluginRegistry registry_;
  WorkerPool pool_;
  std::unique_ptr<AppWindows> windows_;
  bool exiting_ = false;
  std::atomic<bool> loop_running_{false};
  int exit_code_ = 0;
  std::string startup_error_;
};

}  // namespace qavo
