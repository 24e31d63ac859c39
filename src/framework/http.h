// Request and response values shared by the custom-scheme handlers (the page's
// own origin and the IPC endpoint). The handlers are plain functions over these
// values, so they are tested without a window; the WebKit glue only converts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qavo::http {

using Bytes = std::vector<std::uint8_t>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", "OPTIONS", ...
  std::string uri;     // the whole address, e.g. "qavo://localhost/index.html"
  Headers headers;     // as sent; names compared case-insensitively
  Bytes body;
  std::string window;  // label of the window whose web view sent it ("" if unknown)
};

struct Response {
  int status = 200;
  Headers headers;
  Bytes body;
};

// Case-insensitive header lookup; the first match wins.
std::optional<std::string> header(const Headers& headers, std::string_view name);

// A synchronous handler (the asset origin).
using Handler = std::function<Response(const Request&)>;

// An asynchronous handler (the IPC endpoint). `reply` is called exactly once on
// the main thread, or never: nullopt is not an answer, a dropped request simply
// never gets one.
using Reply = std::function<void(Response)>;
using AsyncHandler = std::function<void(Request, Reply)>;

}  // namespace qavo::http
