// Remote control of the window by WebKitWebDriver, for test builds only: the
// build option QAVO_AUTOMATION and the driver's WEBKIT_INSPECTOR_SERVER
// variable must both be there.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "updater/semver.h"

namespace qavo::automation {

bool requested();

// Lets a driver drive `context`: each session is described with `version`
// and handed `view()` (the program's window) as its browsing context.
void allow(WebKitWebContext* context, SemVer version, std::function<WebKitWebView*()> view);

}  // namespace qavo::automation
