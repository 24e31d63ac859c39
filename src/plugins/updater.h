// The "updater" plug-in. (A placeholder with no commands until the plug-in itself
// lands: it keeps its place in the registration order.)
#pragma once

#include <memory>

#include "framework/plugin.h"

namespace qavo::plugins::updater {

std::unique_ptr<Plugin> plugin();

}  // namespace qavo::plugins::updater
