// The real host (framework, window, plug-ins, configuration) serving the
// bridge check page instead of the front end, plus one test-only command that
// sends messages on an event channel. Built only in test builds.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/asset_handler.h"
#include "assets/asset_table.h"
#include "config/app_config.h"
#include "framework/app.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc_contract.h"
#include "framework/worker_pool.h"
#include "platform/platform.h"
#include "plugins/app.h"
#include "plugins/cli.h"
#include "plugins/dialog.h"
#include "plugins/fs.h"
#include "plugins/path.h"
#include "plugins/process.h"

namespace qavo {
namespace {

using nlohmann::json;

// Every message the host's script message handler was handed.
std::atomic<int> handler_calls{0};

// Sends `count` messages on the channel it is given: the third one large
// enough to travel by fetch, then the closing message. Tells the page the
// contract's names and how many messages the handler got.
class BridgeCheckPlugin : public AppPlugin {
 public:
  BridgeCheckPlugin() {
    add_command("ticks", [this](Invocation call, Resolve resolve) {
      const json& args = std::get<json>(call.body);
      auto channel = ipc::Channel::for_app(*app_, args.value("onEvent", json()));
      if (!channel) return resolve(InvokeResult::failure("no channel"));
      int count = args.value("count", 0);
      for (int i = 0; i < count; ++i) {
        channel->send(i == 2 ? json(std::string(20000, 'x')) : json(i));
      }
      channel->close();
      resolve(InvokeResult::success());
    });
    add_command("contract", [](Invocation, Resolve resolve) {
      json contract = json::parse(ipc_contract::kContractJson);
      resolve(InvokeResult::success(
          json{{"messageHandler", contract["messageHandler"]}, {"messageEvent", contract.value("messageEvent", json())}}));
    });
    add_command("handler_calls", [](Invocation, Resolve resolve) {
      resolve(InvokeResult::success(json(handler_calls.load())));
    });
    // Reached only over the message channel: over the IPC scheme its answer
    // loses the CORS header (below).
    add_command("unreachable", [](Invocation, Resolve resolve) {
      resolve(InvokeResult::success("over the message channel"));
    });
  }
  std::string_view name() const override { return "bridge_check"; }
};

}  // namespace
}  // namespace qavo

int main(int argc, char** argv) {
  using namespace qavo;
  std::vector<std::string> args(argv, argv + argc);
  auto created = AppBuilder::create(args);
  if (!created) return kFatalExitCode;
  AppBuilder& builder = **created;
  builder.service(plugins::path::service())
      .service(plugins::app::service())
      .plugin(plugins::dialog::plugin())
      .plugin(plugins::fs::plugin())
      .plugin(plugins::process::plugin())
      .plugin(plugins::cli::plugin())
      .plugin(std::make_unique<BridgeCheckPlugin>());
  builder.ipc_handler([](App& app) {
    http::AsyncEndpoint endpoint = ipc::scheme_endpoint(app);
    endpoint.handle = [handle = std::move(endpoint.handle)](http::Request request, http::Reply reply) {
      if (request.uri.find("bridge_check%7Cunreachable") == std::string::npos) return handle(std::move(request), reply);
      // Without the CORS header the engine turns the answer into a failed fetch.
      http::Response r;
      r.headers = {{"Content-Type", "application/json"}};
      r.body = {'n', 'u', 'l', 'l'};
      reply(std::move(r));
    };
    return endpoint;
  });
  builder.message_handler(std::string(ipc_contract::kMessageHandler),
                          [](App& app, const std::string& json, const std::string& window) {
                            handler_calls += 1;
                            static const ipc::Endpoint endpoint = ipc::endpoint_for(app);
                            ipc::handle_message(endpoint, json, window, [&app, window](std::string script) {
                              app.eval_script(window, std::move(script));
                            });
                          });
  builder.user_script(ipc::bridge_user_script(builder.invoke_key()));
  builder.host_world_script(ipc::bridge_relay_script(builder.invoke_key()));

  std::filesystem::path data_dir;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--data-dir") data_dir = args[i + 1];
  }
  AssetBinding assets{[](const http::Request& r) { return assets::serve_asset(assets::embedded_assets(), r); }};
  auto context = config::run_context_thread({std::move(assets), data_dir});
  if (!context) {
    std::fprintf(stderr, "bridge_page_host: %s\n", context.error().c_str());
    return kFatalExitCode;
  }
  CommandGrant grant;
  grant.windows = {"main"};
  context->permissions.allowed["plugin:bridge_check|ticks"] = {grant};
  context->permissions.allowed["plugin:bridge_check|unreachable"] = {grant};
  context->permissions.allowed["plugin:bridge_check|contract"] = {grant};
  context->permissions.allowed["plugin:bridge_check|handler_calls"] = {grant};
  return builder.run(std::move(*context));
}
