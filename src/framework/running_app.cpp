#include "framework/running_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <exception>

#include "framework/gtk/automation.h"
#include "framework/gtk/test_services.h"
#include "framework/gtk/web_context.h"
#include "platform/platform.h"

namespace qavo {

RunningApp::RunningApp(AppContext context, AppBuilder::State& state, std::filesystem::path app_data_dir)
    : context_(std::move(context)), state_(state), app_data_dir_(std::move(app_data_dir)),
      windows_(AppWindows::create(*this, context_, registry_)) {}

RunningApp::~RunningApp() {
  pool_.shutdown();
  windows_->destroy_all();
}

platform::Platform& RunningApp::platform() const { return *state_.platform; }

void RunningApp::eval_script(std::string_view window_label, std::string script) {
  // Always through the loop, so scripts run in the order they were asked for
  // whichever thread asks.
  post_to_main([this, label = std::string(window_label), script = std::move(script)] {
    GtkHostWindow* window = windows_->find(label);
    if (!window) return;
    webkit_web_view_evaluate_javascript(window->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void RunningApp::exit(int code) {
  if (loop_running_ && !g_main_context_is_owner(g_main_context_default())) {
    // Asked from a worker: the exit path touches the windows, so it runs
    // on the main thread.
    post_to_main([this, code] { exit(code); });
    return;
  }
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  // Plug-ins save while the windows still exist (synchronously: a driver
  // that closes the window waits for this path to finish).
  for (Plugin* p : registry_.in_order()) {
    try {
      p->on_exit(*this);
    } catch (...) {
      // One plug-in's failure must not cost the others their save.
    }
  }
  windows_->destroy_all();
  if (loop_running_) gtk_main_quit();
}

Result<void> RunningApp::initialize_plugins() {
  // Built-in services first, then the plug-ins, each in registration order.
  for (auto& p : state_.services.take_all()) registry_.add(std::move(p));
  for (auto& p : state_.plugins.take_all()) registry_.add(std::move(p));
  for (Plugin* p : registry_.in_order()) {
    Result<void> r;
    try {
      r = p->initialize(*this);
    } catch (const std::exception& e) {
      r = make_error(e.what());
    } catch (...) {
      r = make_error("unexpected failure");
    }
    if (!r) return make_error(std::string(p->name()) + ": " + r.error());
  }
  return {};
}

Result<void> RunningApp::create_web_context() {
  WebContextSetup setup;
  setup.profile = app_data_dir_ / "webview";
  setup.origin = context_.config.origin;
  setup.assets = context_.assets.handler;
  if (state_.ipc_factory) setup.ipc = state_.ipc_factory(*this);
  setup.label_of = [this](WebKitWebView* view) { return windows_->label_of(view); };
  // The bridge first: the plug-ins' scripts call through it.
  setup.scripts = state_.user_scripts;
  for (Plugin* p : registry_.in_order()) {
    if (std::string source = p->page_script(); !source.empty()) setup.scripts.push_back(std::move(source));
  }
  setup.host_world_scripts = state_.host_world_scripts;
  for (auto& [name, handler] : state_.message_handlers) {
    setup.message_handlers.emplace_back(name, [this, &handler = handler](const std::string& text) {
      // One window holds the page; its label is the caller's.
      if (handler) handler(*this, text, windows_->first_label());
    });
  }
  // Test builds only: the synchronization double of the journey that runs us.
  auto test = test_services(kTestBuild, [](const char* name) { return std::getenv(name); });
  if (!test) return Error{test.error()};
  setup.trusted_certificates = std::move(test->trusted_certificates);
  for (auto& source : test->scripts) setup.scripts.push_back(std::move(source));
  auto made = qavo::create_web_context(std::move(setup));
  if (!made) return Error{made.error()};
  bool automated = automation::requested();
  if (automated) {
    automation::allow(made->context.get(), context_.package.version, [this] { return windows_->first_view(); });
  }
  windows_->use(std::move(made->context), std::move(made->content), automated);
  return {};
}

void RunningApp::install_signal_handlers() {
  auto quit = [](gpointer data) -> gboolean {
    static_cast<RunningApp*>(data)->exit(0);
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, this);
  g_unix_signal_add(SIGINT, quit, this);
  g_unix_signal_add(SIGHUP, quit, this);
}

void RunningApp::create_windows_when_ready() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<RunningApp*>(data);
        if (auto r = app->windows_->create_windows(); !r) app->fail_running("Failed to setup app: " + r.error());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

int RunningApp::run_loop() {
  if (!exiting_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  pool_.shutdown();
  return exit_code_;
}

void RunningApp::fail_running(const std::string& text) {
  startup_error_ = text;
  exiting_ = true;
  exit_code_ = kFatalExitCode;
  if (loop_running_) gtk_main_quit();
}

}  // namespace qavo
