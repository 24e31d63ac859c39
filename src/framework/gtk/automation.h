// Remote control of the window by WebKitWebDriver, for test builds only: the
// build option QAVO_AUTOMATION and the driver's WEBKIT_INSPECTOR_SERVER
// variable must both be there.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "updater/semver.h"

namespace qavo::automation {

bool requested();

// Whether the program drops the environment variable `name` before the engine
// starts. The engine opens a listener that drives the page from its inspector
// variables (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER), and any
// other of that family is dropped too; only a build with the automation option
// keeps the driver's own WEBKIT_INSPECTOR_SERVER.
bool dropped_at_start(std::string_view name, bool automation_build);

// Drops them from this process's environment, for this build's kind; the engine's
// processes inherit what is left.
void drop_listener_variables();

// Lets a driver drive `context`: each session is described with `version`
// and handed `view()` (the program's window) as its browsing context.
void allow(WebKitWebContext* context, SemVer version, std::function<WebKitWebView*()> view);

}  // namespace qavo::automation
