// The web context the window's views share: a persistent profile under the
// app data folder (so local storage survives restarts), the page's origin and
// the IPC scheme, and the content manager with the scripts put into our own
// pages and the script message handlers, which live in the host's own script
// world.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/context.h"
#include "framework/glib_ptr.h"
#include "framework/gtk/scheme.h"
#include "framework/http.h"
#include "framework/result.h"

namespace qavo {

// The script world of the host's own scripts and its message handlers.
inline constexpr char kHostScriptWorld[] = "qavo-host";

struct WebContextSetup {
  std::filesystem::path profile;  // created 0700, with "data" and "cache" inside
  OriginConfig origin;
  http::Handler assets;           // the page's origin (none: 503)
  http::AsyncEndpoint ipc;        // the IPC scheme (none: 500)
  scheme::LabelOf label_of;       // the window label of a requesting view
  // Injected at document start into the top frame of our origin, in order.
  std::vector<std::string> scripts;
  // The same, into the host's own script world: no page or frame can run code
  // there, so they alone reach the message handlers.
  std::vector<std::string> host_world_scripts;
  // window.webkit.messageHandlers[name] in the host's world: each gets a
  // message's text.
  std::vector<std::pair<std::string, std::function<void(const std::string& text)>>> message_handlers;
  // Certificates the engine accepts for one host each, beside the system's trust
  // (test builds only: a service double's certificate for 127.0.0.1).
  struct TrustedCertificate {
    std::string host;
    std::filesystem::path pem;
  };
  std::vector<TrustedCertificate> trusted_certificates;
};

struct WebContext {
  glib::Object<WebKitWebContext> context;
  glib::Object<WebKitUserContentManager> content;
};

Result<WebContext> create_web_context(WebContextSetup setup);

}  // namespace qavo
