/*
 * Finds and installs newer releases in two steps that the page drives. initialize prepares the
 * settings, the running version and a base transport; check then stores what it finds under a
 * number, and download_and_install takes that number back. Both commands do their work on the
 * application's pool, so the kept updates are shared under a mutex and an atomic flag admits one
 * installation at a time. A successful installation ends the process instead of answering.
 */
#include "plugins/updater.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "framework/app.h"
#include "framework/ipc/ipc.h"
#include "platform/platform.h"
#include "updater/update_client.h"

namespace qavo::plugins::updater {
namespace {

namespace core = qavo::updater;
using nlohmann::json;

const json* arguments(const Invocation& call) {
  const auto* args = std::get_if<json>(&call.body);
  return args && args->is_object() ? args : nullptr;
}

// `headers` (an object or a list of pairs) and `timeout` (milliseconds) of a call.
core::Transport transport_for(const json* args, const core::Transport& base) {
  // Works on a copy, so the headers and timeout of one call never reach the shared base or another
  // call.
  core::Transport t = base;
  if (!args) return t;
  if (auto it = args->find("headers"); it != args->end()) {
    if (it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        if (value.is_string()) t.headers.emplace_back(name, value.get<std::string>());
      }
    } else if (it->is_array()) {
      for (const auto& pair : *it) {
        if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
          t.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
      }
    }
  }
  // A negative, fractional or non-numeric timeout is ignored and the base value stays.
  if (auto it = args->find("timeout"); it != args->end() && it->is_number_unsigned()) {
    t.timeout_ms = static_cast<long>(it->get<std::uint64_t>());
  }
  // A header value must not smuggle in another header.
  std::erase_if(t.headers, [](const auto& h) {
    // A colon is refused in names only, since a value such as "12:30" may hold one. The filter
    // also runs over the headers that came from the base.
    return h.first.find_first_of(":\r\n") != std::string::npos || h.second.find_first_of("\r\n") != std::string::npos;
  });
  return t;
}

class UpdaterPlugin final : public Plugin {
 public:
  UpdaterPlugin() {
    add_command("check", [this](Invocation call, Resolve resolve) { on_pool(std::move(call), std::move(resolve), &UpdaterPlugin::check); });
    add_command("download_and_install", [this](Invocation call, Resolve resolve) {
      auto args = arguments(call);
      // The pointer from arguments() looks into call.body, so the channel has to be made before
      // the call is moved to the pool below.
      auto channel = args && args->contains("onEvent") && app_ ? ipc::Channel::for_app(*app_, (*args)["onEvent"]) : nullptr;
      if (!channel) return resolve(InvokeResult::failure("invalid args `onEvent` for command `download_and_install`: an event channel is required"));
      // The task holds a share of the channel, which keeps it alive for the progress events until
      // the work is done.
      on_pool(std::move(call), std::move(resolve), [this, channel](const Invocation& c, const Resolve& r) { download_and_install(c, r, channel); });
    });
  }
  std::string_view name() const override { return "updater"; }

  Result<void> initialize(App& app) override {
    app_ = &app;
    auto settings = core::settings_from_config(app.context().config.plugins.value("updater", json::object()));
    // Unusable settings make the whole initialization fail rather than just the later commands.
    if (!settings) return Error{settings.error()};
    settings_ = std::move(*settings);
    auto target = app.platform().update_target();
    running_ = {app.context().package.version, target.target, target.arch, target.install_kind};
    transport_.user_agent = "qavo-updater/" + app.context().package.version.to_string();
#ifdef QAVO_TEST_BUILD
    // Test builds only: the local update service's certificate authority.
    if (const char* ca = std::getenv("QAVO_TEST_UPDATE_CA_FILE"); ca && *ca) transport_.ca_file = ca;
#endif
    return {};
  }

 private:
  using Body = std::function<void(const Invocation&, const Resolve&)>;

  // The task gets a copy of resolve, not the moved original, so the call can still be answered
  // here when the pool refuses the task.
  void on_pool(Invocation call, Resolve resolve, Body body) {
    auto task = [call = std::move(call), resolve, body = std::move(body)]() { body(call, resolve); };
    if (!app_ || !app_->pool().submit(std::move(task))) resolve(InvokeResult::failure("the program is shutting down"));
  }
  void on_pool(Invocation call, Resolve resolve, void (UpdaterPlugin::*body)(const Invocation&, const Resolve&)) {
    on_pool(std::move(call), std::move(resolve), [this, body](const Invocation& c, const Resolve& r) { (this->*body)(c, r); });
  }

  void check(const Invocation& call, const Resolve& resolve) {
    const json* args = arguments(call);
    core::CheckOptions options;
    if (args) {
      if (auto it = args->find("target"); it != args->end() && it->is_string()) options.target = it->get<std::string>();
      if (auto it = args->find("allowDowngrades"); it != args->end() && it->is_boolean()) options.allow_downgrades = it->get<bool>();
    }
    auto transport = transport_for(args, transport_);
    auto found = core::check(settings_, running_, transport, options);
    if (!found) return resolve(InvokeResult::failure(found.error()));
    // A null answer tells the page that the check worked but there is nothing to install.
    if (!*found) return resolve(InvokeResult::success(nullptr));
    // Taken only after the request to the update service, so a slow check does not hold up other
    // users of the map.
    std::lock_guard lock(mutex_);
    std::uint64_t rid = next_rid_++;
    // Has to be built before the next line moves the update out of found.
    auto meta = core::metadata(**found, rid);
    // The transport is kept too, so the download can reuse the headers and timeout given to this
    // check. Storing comes before the answer, so the page never holds an id without an entry.
    updates_[rid] = Kept{std::move(**found), transport};
    resolve(InvokeResult::success(std::move(meta)));
  }

  void download_and_install(const Invocation& call, const Resolve& resolve, std::shared_ptr<ipc::Channel> channel) {
    const json* args = arguments(call);
    auto rid_arg = args ? args->find("rid") : json::const_iterator{};
    if (!args || rid_arg == args->end() || !rid_arg->is_number_integer()) {
      return resolve(InvokeResult::failure("invalid args `rid` for command `download_and_install`: a resource id is required"));
    }
    // A copy is taken out under the lock, which lets the long download run without holding it. The
    // entry stays in the map, so the same id works again after a failed installation.
    std::optional<Kept> kept;
    {
      std::lock_guard lock(mutex_);
      // A negative id goes straight to the invalid-id answer instead of being converted to a large
      // unsigned key.
      auto it = rid_arg->is_number_unsigned() ? updates_.find(rid_arg->get<std::uint64_t>()) : updates_.end();
      if (it != updates_.end()) kept = it->second;
    }
    if (!kept) return resolve(InvokeResult::failure("The resource id " + rid_arg->dump() + " is invalid."));
    // exchange sets the flag and returns its former value in one step, so of two simultaneous
    // calls just one goes on. It is cleared on failure only, as success leads to exit.
    if (installing_.exchange(true)) return resolve(InvokeResult::failure("an update is already being installed"));

    // Headers or a timeout in this call replace the check's transport as a whole: the new one
    // starts from the base, and nothing is merged from the earlier call.
    auto transport = args->contains("headers") || args->contains("timeout") ? transport_for(args, transport_) : kept->transport;
    auto result = install(kept->update, transport, *channel);
    if (!result) {
      installing_ = false;
      return resolve(InvokeResult::failure(result.error()));
    }
    // The new program (or the installer) has started: this process ends, and
    // the page never gets an answer.
    app_->exit(0);
  }

  // Except on "windows", the program file is replaced and started again here; there, a prepared
  // installer is launched instead. An error returned from here lets the caller clear installing_
  // and answer the page.
  Result<void> install(const core::Update& update, const core::Transport& transport, ipc::Channel& channel) {
    const auto& args = app_->args();
    std::vector<std::string> own_args(args.empty() ? args.begin() : args.begin() + 1, args.end());
    const bool replaces_program = running_.target != "windows";
    std::filesystem::path program;
    if (replaces_program) {
      // Before anything is downloaded: a program the user cannot replace is
      // not updated at all.
      auto installed = app_->platform().installed_program();
      if (!installed) return Error{installed.error()};
      program = *installed;
      if (auto ok = core::check_replaceable(program); !ok) return ok;
    }

    std::error_code ec;
    auto temp_root = std::filesystem::temp_directory_path(ec);
    if (ec) return make_error(std::string(core::kNoTemporaryFolder));
    auto package = core::download_package(update, settings_.pubkey, transport,
                                          [&channel](const json& event) { channel.send(event); }, temp_root);
    if (!package) return Error{package.error()};

    if (replaces_program) {
      auto replaced = core::replace_program(*package, program);
      // Runs before the result is looked at, so the download is removed whether or not the
      // replacement worked.
      core::discard(*package);
      if (!replaced) return replaced;
      // The new file is already in place at this point, so a failed start is reported as installed
      // but not running.
      if (auto started = app_->platform().spawn(program, own_args); !started) {
        return make_error("the update is installed; start Qavo again to use it (" + started.error() + ")");
      }
      return {};
    }

    std::optional<std::string> system_root;
    if (const char* root = std::getenv("SYSTEMROOT")) system_root = root;
    auto launch = core::prepare_install(*package, running_, settings_, own_args, system_root);
    if (!launch) {
      core::discard(*package);
      return Error{launch.error()};
    }
    // The package is discarded only when the start fails; after a successful start it is left in
    // place.
    if (auto started = app_->platform().start_installer(launch->program, launch->args); !started) {
      core::discard(*package);
      return started;
    }
    return {};
  }

  struct Kept {
    core::Update update;
    core::Transport transport;
  };

  // Null until initialize has run; on_pool and the channel check turn calls away until then.
  App* app_ = nullptr;
  core::Settings settings_;
  core::RunningValues running_;
  core::Transport transport_;
  // Guards next_rid_ and updates_, which pool tasks reach concurrently.
  std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Kept> updates_;
  std::atomic<bool> installing_{false};
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace qavo::plugins::updater
