// The application builder and the running application.
//
//   auto builder = AppBuilder::create(args);        // draws the invoke key
//   builder->plugin(...)...;                        // plug-ins, in order
//   builder->ipc_handler(...).user_script(...);     // IPC endpoint and bridge
//   builder->message_handler(...).host_world_script(...);  // its message relay
//   int code = builder->run(std::move(context));   // event loop; exit code
//
// `run` opens the windows of the context's configuration, serves the page's
// origin from the context's asset binding and the IPC scheme from the IPC
// handler, and returns when the app exits. The exit path (window closed,
// SIGTERM, SIGINT, App::exit) runs every plug-in's on_exit synchronously
// while the windows still exist.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"
#include "framework/http.h"
#include "framework/plugin.h"
#include "framework/result.h"
#include "framework/window.h"
#include "framework/worker_pool.h"

namespace qavo {

namespace platform {
class Platform;
}

// Exit code of every start-up failure.
inline constexpr int kFatalExitCode = 101;

// The running application, handed to plug-ins and to the handler factories.
// Main thread only, except where a member says otherwise.
class App {
 public:
  virtual ~App() = default;
  // Any thread.
  virtual const AppContext& context() const = 0;
  // The run's invoke key (20 characters of Z85). Any thread.
  virtual const std::string& invoke_key() const = 0;
  // The program's arguments as given, argv[0] first. Any thread.
  virtual const std::vector<std::string>& args() const = 0;
  // The app data folder: the known roaming data folder + the identifier. Any thread.
  virtual const std::filesystem::path& app_data_dir() const = 0;
  virtual platform::Platform& platform() const = 0;
  // Plug-ins and built-in services by name. Any thread (fixed once running).
  virtual const PluginRegistry& plugins() const = 0;
  // The worker pool for command work. Any thread.
  virtual WorkerPool& pool() = 0;

  // A window by label, or null.
  virtual Window* window(std::string_view label) = 0;
  // Runs a script in the top frame of the window's web view (result ignored).
  virtual void eval_script(std::string_view window_label, std::string script) = 0;
  // The normal exit path with this exit code. Any thread (it runs on the main one).
  virtual void exit(int code = 0) = 0;
};

// Answers the page's origin (set through the context's asset binding) or the
// IPC scheme; made once the App exists.
using IpcHandlerFactory = std::function<http::AsyncEndpoint(App&)>;
// A message from the page's script message handler: its JSON text.
using MessageHandler = std::function<void(App&, const std::string& json, const std::string& window)>;

class AppBuilder {
 public:
  // Draws the invoke key from the system random source. `args` is argv.
  static Result<std::unique_ptr<AppBuilder>> create(std::vector<std::string> args);
  static Result<std::unique_ptr<AppBuilder>> create(std::vector<std::string> args,
                                                    platform::Platform& platform);
  ~AppBuilder();

  const std::string& invoke_key() const;
  const std::vector<std::string>& args() const;
  platform::Platform& platform() const;

  // A plug-in; a second one with the same name replaces the first in its place.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // A built-in service (path, app, ...): registered and initialized before the plug-ins.
  AppBuilder& service(std::unique_ptr<Plugin> service);
  // The handler of the IPC scheme (the context's origin config names it).
  AppBuilder& ipc_handler(IpcHandlerFactory factory);
  // A script injected at document start into the top frame of pages of the
  // program's own origin only.
  AppBuilder& user_script(std::string source);
  // A script message handler (window.webkit.messageHandlers[name]). It lives
  // in the host's own script world: only the host's world scripts reach it,
  // never a page or a frame of any origin.
  AppBuilder& message_handler(std::string name, MessageHandler handler);
  // A script injected like user_script, but into the host's own script world
  // (its globals apart from the page's; the DOM is shared).
  AppBuilder& host_world_script(std::string source);

  // Runs the application to its end and returns the exit code. Start-up
  // failures print one line on stderr and return kFatalExitCode.
  int run(AppContext context);

  struct State;  // opaque

 private:
  AppBuilder();
  std::unique_ptr<State> state_;
};

// Z85 (ZeroMQ base-85) of a byte string whose length is a multiple of 4.
std::string z85_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace qavo
