// The app service: the program's name and version from its package information.
#pragma once

#include <memory>

#include "framework/plugin.h"

namespace qavo::plugins::app {

std::unique_ptr<Plugin> service();

}  // namespace qavo::plugins::app
