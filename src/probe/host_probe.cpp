// host_probe: the host's real application context, permission set, file-system
// scope and command handlers, driven over stdin without a display. For tests
// and for anyone checking the host by hand.
//
//   host_probe [--save-dialog-answer PATH|-]... [program arguments, e.g. --data-dir DIR]
//
// Prints the run's invoke key as its first line, then reads one JSON object a
// line: {"method", "uri", "headers": {...}, "body_b64"} for either scheme
// (optional "window", default "main"), and prints one line for each:
// {"status", "headers": {...}, "body_b64"}, or {"dropped": true} when the
// host gives no answer. Each `--save-dialog-answer` answers one save dialog in
// turn ("-" cancels; with none left the dialog is cancelled). Restarts are
// reported on stderr instead of starting a process. Like the program, it holds
// its data folder for its life (a second one on the same folder ends with
// 101) and clears the leftovers of interrupted writes there first.
#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "assets/asset_handler.h"
#include "assets/asset_table.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/files/data_folder_lock.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc_contract.h"
#include "platform/platform.h"
#include "plugins/data_folder.h"
#include "plugins/dialog.h"
#include "plugins/plugin_list.h"

namespace qavo::probe {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The system's own facilities, except that nothing is started.
class ProbePlatform final : public platform::Platform {
 public:
  explicit ProbePlatform(platform::Platform& real) : real_(real) {}
  Result<void> random_bytes(std::span<std::uint8_t> out) override { return real_.random_bytes(out); }
  Result<fs::path> roaming_data_dir() override { return real_.roaming_data_dir(); }
  Result<void> spawn(const fs::path& program, const std::vector<std::string>& args) override {
    std::string line = "host_probe: would start " + program.string();
    for (const auto& a : args) line += " " + a;
    std::fprintf(stderr, "%s\n", line.c_str());
    return {};
  }
  Result<void> start_installer(const fs::path& package, const std::vector<std::string>& args) override {
    return spawn(package, args);
  }
  platform::UpdateTarget update_target() const override { return real_.update_target(); }
  void task_dialog(const std::string& title, const std::string& text) override {
    std::fprintf(stderr, "host_probe: dialog %s: %s\n", title.c_str(), text.c_str());
  }
  Result<fs::path> current_executable() override { return real_.current_executable(); }

 private:
  platform::Platform& real_;
};

class ProbeApp final : public App {
 public:
  ProbeApp(AppContext context, std::string key, std::vector<std::string> args, fs::path app_data,
           platform::Platform& platform, GMainLoop* loop)
      : context_(std::move(context)), key_(std::move(key)), args_(std::move(args)),
        app_data_(std::move(app_data)), platform_(platform), loop_(loop) {}

  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return key_; }
  const std::vector<std::string>& args() const override { return args_; }
  const fs::path& app_data_dir() const override { return app_data_; }
  platform::Platform& platform() const override { return platform_; }
  const PluginRegistry& plugins() const override { return plugins_; }
  PluginRegistry& registry() { return plugins_; }
  WorkerPool& pool() override { return pool_; }
  Window* window(std::string_view) override { return nullptr; }
  void eval_script(std::string_view window, std::string script) override {
    std::fprintf(stderr, "host_probe: script for %.*s: %s\n", static_cast<int>(window.size()), window.data(),
                 script.c_str());
  }
  void exit(int code) override {
    exit_code_ = code;
    exited_ = true;
    g_main_loop_quit(loop_);
  }
  bool exited() const { return exited_; }
  int exit_code() const { return exit_code_; }

 private:
  AppContext context_;
  std::string key_;
  std::vector<std::string> args_;
  fs::path app_data_;
  platform::Platform& platform_;
  GMainLoop* loop_;
  PluginRegistry plugins_;
  WorkerPool pool_;
  int exit_code_ = 0;
  bool exited_ = false;
};

std::string base64(const http::Bytes& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

http::Bytes unbase64(const std::string& text) {
  gsize size = 0;
  guchar* data = g_base64_decode(text.c_str(), &size);
  http::Bytes out(data, data + size);
  g_free(data);
  return out;
}

void print_line(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_response(const http::Response& r) {
  json headers = json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  print_line({{"status", r.status}, {"headers", headers}, {"body_b64", base64(r.body)}});
}

// One request line; `done` runs once the line has its output.
void run_line(ProbeApp& app, const ipc::Endpoint& base, const std::string& line, std::function<void()> done) {
  json input = json::parse(line, nullptr, false);
  if (!input.is_object() || !input.value("uri", json()).is_string()) {
    print_line({{"error", "expected {\"method\", \"uri\", \"headers\", \"body_b64\"}"}});
    return done();
  }
  http::Request request;
  request.method = input.value("method", "GET");
  request.uri = input["uri"].get<std::string>();
  request.window = input.value("window", "main");
  if (auto h = input.find("headers"); h != input.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      request.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  if (auto b = input.find("body_b64"); b != input.end() && b->is_string()) request.body = unbase64(b->get<std::string>());

  std::string page_prefix = std::string(ipc_contract::kPageScheme) + ":";
  if (request.uri.rfind(page_prefix, 0) == 0) {
    print_response(assets::serve_asset(assets::embedded_assets(), request));
    return done();
  }

  auto dropped = std::make_shared<bool>(false);
  ipc::Endpoint endpoint = base;
  endpoint.warn = [dropped, warn = base.warn](std::string_view text) {
    *dropped = true;
    if (warn) warn(text);
  };
  ipc::handle(endpoint, std::move(request), [done](http::Response r) {
    print_response(r);
    done();
  });
  if (*dropped) {
    print_line({{"dropped", true}});
    done();
  }
  (void)app;
}

int run(int argc, char** argv) {
  std::vector<std::string> args{argc > 0 ? argv[0] : "host_probe"};
  auto answers = std::make_shared<std::deque<std::optional<std::string>>>();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--save-dialog-answer" && i + 1 < argc) {
      std::string path = argv[++i];
      answers->push_back(path == "-" ? std::nullopt : std::optional<std::string>(path));
    } else {
      args.push_back(std::move(a));
    }
  }

  ProbePlatform platform(platform::current());
  const AppConfig& config = config::app_config();
  auto roaming = platform.roaming_data_dir();
  if (!roaming) {
    std::fprintf(stderr, "host_probe: %s\n", roaming.error().c_str());
    return kFatalExitCode;
  }
  fs::path app_data = *roaming / config.identifier;
  // The program's own first steps with its data folder.
  auto data_dir = plugins::data_folder::data_directory(args, platform);
  if (!data_dir) {
    std::fprintf(stderr, "host_probe: building the application context failed: %s\n", data_dir.error().c_str());
    return kFatalExitCode;
  }
  DataFolderLock lock = plugins::data_folder::claim(*data_dir);
  if (lock.outcome() != DataFolderLock::Outcome::held) {
    std::string text = plugins::data_folder::refusal(lock, *data_dir);
    std::fprintf(stderr, "host_probe: %s\n", text.c_str());
    platform.task_dialog(config.product_name, plugins::data_folder::refusal_dialog(lock, *data_dir));
    return kFatalExitCode;
  }

  AssetBinding assets{[](const http::Request& r) { return assets::serve_asset(assets::embedded_assets(), r); }};
  auto context = config::build_generated_context({std::move(assets), *data_dir});
  if (!context) {
    std::fprintf(stderr, "host_probe: building the application context failed: %s\n", context.error().c_str());
    return kFatalExitCode;
  }

  std::uint8_t raw_key[16];
  if (auto drawn = platform.random_bytes(raw_key); !drawn) {
    std::fprintf(stderr, "host_probe: %s\n", drawn.error().c_str());
    return kFatalExitCode;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ProbeApp app(std::move(*context), z85_encode({raw_key, raw_key + 16}), args, app_data, platform, loop);

  // A save dialog that answers from the script instead of asking anyone.
  plugins::dialog::SavePicker scripted = [answers](plugins::dialog::SaveRequest request,
                                                  std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> answer;
    if (!answers->empty()) {
      answer = answers->front();
      answers->pop_front();
    }
    std::fprintf(stderr, "host_probe: save dialog \"%s\" (%s) answered %s\n", request.title.c_str(),
                 request.default_path.c_str(), answer ? answer->c_str() : "cancel");
    post_to_main([done, answer] { done(answer); });
  };
  // The program's own services and plug-ins, in its order, with the scripted
  // dialog in the place of the native one.
  for (auto& service : plugins::services_in_order()) app.registry().add(std::move(service));
  for (auto& plugin : plugins::plugins_in_order()) app.registry().add(std::move(plugin));
  app.registry().add(plugins::dialog::plugin(scripted));
  for (Plugin* plugin : app.registry().in_order()) {
    if (auto started = plugin->initialize(app); !started) {
      std::fprintf(stderr, "host_probe: %s: %s\n", std::string(plugin->name()).c_str(), started.error().c_str());
      return kFatalExitCode;
    }
  }
  const ipc::Endpoint endpoint = ipc::endpoint_for(app);

  std::printf("%s\n", app.invoke_key().c_str());
  std::fflush(stdout);

  // One line at a time: the next is read only once the last has its answer,
  // so the output lines follow the input lines.
  std::mutex mutex;
  std::condition_variable answered;
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      bool finished = false;
      post_to_main([&, line] {
        run_line(app, endpoint, line, [&] {
          std::lock_guard lock(mutex);
          finished = true;
          answered.notify_all();
        });
      });
      std::unique_lock lock(mutex);
      answered.wait(lock, [&] { return finished; });
    }
    post_to_main([&] { g_main_loop_quit(loop); });
  });
  reader.detach();

  g_main_loop_run(loop);
  app.pool().shutdown();  // writes already started are finished
  std::fflush(stdout);
  int code = app.exited() ? app.exit_code() : 0;
  std::_Exit(code);  // the reader may still be blocked on stdin
}

}  // namespace
}  // namespace qavo::probe

int main(int argc, char** argv) { return qavo::probe::run(argc, argv); }
