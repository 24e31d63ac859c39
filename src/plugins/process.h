// The process plug-in: restart (a new instance with the same arguments, then
// this one ends with code 0) and exit with a code.
#pragma once

#include <memory>

#include "framework/plugin.h"

namespace qavo::plugins::process {

std::unique_ptr<Plugin> plugin();

}  // namespace qavo::plugins::process
