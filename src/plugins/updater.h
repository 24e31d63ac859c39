// The "updater" plug-in: `check` asks the update service for a newer release
// and keeps it under a resource id; `download_and_install` downloads that
// release's package with progress on the page's event channel, verifies its
// minisign signature, starts it the way this system starts an installer and
// ends the program. The rules live in src/updater/; this file is the wiring.
#pragma once

#include <memory>

#include "framework/plugin.h"

namespace qavo::plugins::updater {

std::unique_ptr<Plugin> plugin();

}  // namespace qavo::plugins::updater
