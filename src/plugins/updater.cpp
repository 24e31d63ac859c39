#include "plugins/updater.h"

namespace qavo::plugins::updater {
namespace {

class Placeholder final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
};

}  // namespace

std::unique_ptr<Plugin> plugin() { return std::make_unique<Placeholder>(); }

}  // namespace qavo::plugins::updater
