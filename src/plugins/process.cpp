/*
 * Ends the program on the page's request, with or without starting a successor first. Both
 * commands finish through App::exit, and only a failed restart answers the page.
 */
#include "plugins/process.h"

#include "framework/app.h"
#include "platform/platform.h"

namespace qavo::plugins::process {
namespace {

using nlohmann::json;

class ProcessPlugin : public AppPlugin {
 public:
  ProcessPlugin() {
    add_command("restart", [this](Invocation, Resolve resolve) {
      auto program = app_->platform().current_executable();
      if (!program) return resolve(InvokeResult::failure("failed to restart: " + program.error()));
      const auto& args = app_->args();
      // Drops the program's own name, so {"qavo", "--x"} passes on {"--x"}; the empty check keeps
      // begin() + 1 within the list.
      std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
      auto started = app_->platform().spawn(*program, rest);
      // A failed start returns before exit, so the user keeps the running instance.
      if (!started) return resolve(InvokeResult::failure("failed to restart: " + started.error()));
      // The call never settles: the page goes away with this process.
      app_->exit(0);
    });
    add_command("exit", [this](Invocation call, Resolve resolve) {
      int code = 0;
      if (const auto* args = std::get_if<json>(&call.body); args && args->is_object()) {
        if (auto it = args->find("code"); it != args->end() && it->is_number_integer()) code = it->get<int>();
      }
      (void)resolve;
      app_->exit(code);
    });
  }
  std::string_view name() const override { return "process"; }
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qavo::plugins::process
