// Plug-ins and their registry. A plug-in has a name, a table of commands the
// page may call ("plugin:<name>|<command>"), and hooks into the app's life.
// The framework knows no command of its own; the program registers plug-ins
// (and the built-in services such as path and app) through the AppBuilder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.h"
#include "framework/ipc/acl.h"
#include "framework/result.h"
#include "framework/window.h"

namespace qavo {

class App;

// Arguments of a call: a JSON value (an object for named arguments) or raw bytes.
using InvokeBody = std::variant<nlohmann::json, http::Bytes>;

// One parsed, key-checked and access-checked call.
struct Invocation {
  std::string plugin;       // "fs"
  std::string command;      // "write_text_file"
  InvokeBody body;
  http::Headers headers;    // the request's headers (e.g. "path", "options")
  Access access;            // scopes from the access check
};

// The answer of a command: success with a JSON or raw value, or failure.
struct InvokeResult {
  bool ok = true;
  std::variant<nlohmann::json, http::Bytes> value;

  static InvokeResult success(nlohmann::json v = nullptr) { return {true, std::move(v)}; }
  static InvokeResult bytes(http::Bytes b) { return {true, std::move(b)}; }
  // Failures reach the page as a JSON string holding the text.
  static InvokeResult failure(std::string text) { return {false, nlohmann::json(std::move(text))}; }
};

// Called exactly once per call, from any thread; the IPC layer brings the
// answer back to the main thread itself.
using Resolve = std::function<void(InvokeResult)>;

// A command runs on the main thread and must not block: slow work goes to
// App::pool() and resolves from there.
using Command = std::function<void(Invocation, Resolve)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;

  // In registration order, before the event loop runs. A failure is fatal.
  virtual Result<void> initialize(App& app) {
    (void)app;
    return {};
  }
  // Each window once it exists (before it is shown).
  virtual void on_window_created(Window& window) { (void)window; }
  // Moves, resizes and state changes of a window.
  virtual void on_window_event(Window& window, WindowEvent event) {
    (void)window;
    (void)event;
  }
  // The exit path, while the windows still exist; runs synchronously.
  virtual void on_exit(App& app) { (void)app; }
  // A script put into the program's own pages at document start, after the
  // page bridge (empty: none).
  virtual std::string page_script() const { return {}; }

  // The command of that name, or null.
  const Command* command(std::string_view name) const;
  std::vector<std::string> command_names() const;

 protected:
  void add_command(std::string name, Command command);

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// A plug-in whose commands need nothing but the running app: it keeps the app
// from initialize.
class AppPlugin : public Plugin {
 public:
  Result<void> initialize(App& app) override {
    app_ = &app;
    return {};
  }

 protected:
  App* app_ = nullptr;
};

// Plug-ins in registration order; one per name (registering a name again
// replaces the earlier entry in its place).
class PluginRegistry {
 public:
  void add(std::unique_ptr<Plugin> plugin);
  Plugin* find(std::string_view name) const;
  std::vector<Plugin*> in_order() const;
  std::vector<std::string> names() const;
  // Empties the registry, handing over its plug-ins in order.
  std::vector<std::unique_ptr<Plugin>> take_all() { return std::exchange(plugins_, {}); }

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace qavo
