// The program's plug-ins in registration order, and the framework services it
// offers the page. host_main registers exactly these.
#pragma once

#include <memory>
#include <vector>

#include "framework/plugin.h"

namespace qavo::plugins {

// dialog, fs, process, updater, cli, window-state.
std::vector<std::unique_ptr<Plugin>> plugins_in_order();

// path, app.
std::vector<std::unique_ptr<Plugin>> services_in_order();

}  // namespace qavo::plugins
