/*
 * Answers the page's requests for the program's name and version. The constructor only registers
 * the handlers; each reads the package information through `app_` when its command is called.
 */
#include "plugins/app.h"

#include "framework/app.h"

namespace qavo::plugins::app {
namespace {

class AppService : public AppPlugin {
 public:
  AppService() {
    add_command("name", [this](Invocation, Resolve resolve) {
      resolve(InvokeResult::success(app_->context().package.name));
    });
    add_command("version", [this](Invocation, Resolve resolve) {
      resolve(InvokeResult::success(app_->context().package.version.to_string()));
    });
  }
  std::string_view name() const override { return "app"; }
};

}  // namespace

std::unique_ptr<Plugin> service() { return std::make_unique<AppService>(); }

}  // namespace qavo::plugins::app
