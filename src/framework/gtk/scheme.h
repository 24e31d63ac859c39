// WebKit glue for the custom schemes: turns a WebKitURISchemeRequest into an
// http::Request (body read asynchronously, bounded, and only once the head is
// admitted), runs a handler, and turns the http::Response back. The handlers
// themselves never see WebKit.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "framework/http.h"

namespace qavo::scheme {

// Maps the requesting web view to its window label.
using LabelOf = std::function<std::string(WebKitWebView*)>;

// Registers `scheme` on `context` as secure and CORS-enabled and answers it
// with a synchronous handler...
void register_sync(WebKitWebContext* context, const std::string& scheme, http::Handler handler, LabelOf label_of);
// ...or with an asynchronous one (its reply may come later, or never), which
// sees each request's head before the body is read.
void register_async(WebKitWebContext* context, const std::string& scheme, http::AsyncEndpoint endpoint,
                    LabelOf label_of);

}  // namespace qavo::scheme
