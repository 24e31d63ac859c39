// Small pieces of the web view's behaviour, apart from the window glue: which
// navigations the view may make, and how script messages and automation
// sessions are read and described.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "framework/context.h"

namespace qavo::web_view {

// Navigation stays on the program's own origin: only addresses below
// "<scheme>://<host>/" load; everything else (other schemes, hosts that merely
// start like ours, file drops, blank pages) is refused.
bool navigation_allowed(std::string_view uri, const OriginConfig& origin);

// A script message as text: a posted string as it is, any other value as JSON.
std::string script_message_text(WebKitJavascriptResult* result);

// Names the program to a driver: browserName "qavo", browserVersion the
// package version.
void describe_session(WebKitAutomationSession* session, const SemVer& version);

// The engine shows an element's title as a GTK tooltip, and learns what is under
// the pointer only when the pointer moves: a page that changes under a still
// pointer would leave the old page's tooltip on screen. From each change of the
// view's address until the pointer next moves over the view, it shows none.
void drop_tooltip_on_page_change(WebKitWebView* view);

}  // namespace qavo::web_view
