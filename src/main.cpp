// The program's entry: assembles the host from the framework, its plug-ins and
// the embedded page, has the application context built on its own thread,
// and runs the window until the program ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>

#include "assets/asset_handler.h"
#include "assets/asset_table.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/files/data_folder_lock.h"
#include "framework/freed_memory.h"
#include "framework/gtk/automation.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc_contract.h"
#include "platform/platform.h"
#include "plugins/data_folder.h"
#include "plugins/plugin_list.h"

namespace qavo {
namespace {

int fatal(const std::string& text) {
  std::fprintf(stderr, "qavo: %s\n", text.c_str());
  return kFatalExitCode;
}

// Process-wide settings that must hold before any TLS library or web context
// starts.
void scrub_environment() {
  // TLS session keys are never written anywhere, whatever the caller asks.
  g_unsetenv("SSLKEYLOGFILE");
  // Nothing outside the program may drive its page: no inspector listener opens,
  // whatever the caller's environment says.
  automation::drop_listener_variables();
}

}  // namespace

int host_main(std::vector<std::string> args) {
  scrub_environment();
  platform::Platform& platform = platform::current();

  auto created = AppBuilder::create(args, platform);
  if (!created) return fatal("the invoke key cannot be drawn: " + created.error());
  AppBuilder& builder = **created;

  for (auto& plugin : plugins::plugins_in_order()) builder.plugin(std::move(plugin));
  // The framework's own services the page reaches.
  for (auto& service : plugins::services_in_order()) builder.service(std::move(service));

  builder.ipc_handler(ipc::scheme_endpoint);
  builder.message_handler(std::string(ipc_contract::kMessageHandler),
                          [endpoint = std::shared_ptr<ipc::Endpoint>()](App& app, const std::string& json,
                                                                         const std::string& window) mutable {
                            if (!endpoint) endpoint = std::make_shared<ipc::Endpoint>(ipc::endpoint_for(app));
                            ipc::handle_message(*endpoint, json, window, [&app, window](std::string script) {
                              app.eval_script(window, std::move(script));
                            });
                          });
  builder.user_script(ipc::bridge_user_script(builder.invoke_key()));
  builder.user_script(ipc::host_facts_script(platform::usable_cores()));
  builder.host_world_script(ipc::bridge_relay_script(builder.invoke_key()));

  AssetBinding assets{[](const http::Request& request) {
    return assets::serve_asset(assets::embedded_assets(), request);
  }};
  auto data_dir = plugins::data_folder::data_directory(args, platform);
  if (!data_dir) return fatal("building the application context failed: " + data_dir.error());
  // Held until the process ends, whichever way it ends.
  DataFolderLock lock = plugins::data_folder::claim(*data_dir);
  if (lock.outcome() != DataFolderLock::Outcome::held) {
    std::string text = plugins::data_folder::refusal(lock, *data_dir);
    fatal(text);
    platform.task_dialog(config::app_config().product_name, plugins::data_folder::refusal_dialog(lock, *data_dir));
    return kFatalExitCode;
  }

  auto context = config::run_context_thread({std::move(assets), *data_dir});
  if (!context) return fatal(context.error());
  return builder.run(std::move(*context));
}

}  // namespace qavo

int main(int argc, char** argv) {
  qavo::freed_memory::overwrite_on_free(argv);
  std::vector<std::string> args(argv, argv + argc);
  return qavo::host_main(std::move(args));
}
