// Request and response values shared by the custom-scheme handlers (the page's
// own origin and the IPC endpoint). The handlers are plain functions over these
// values, so they are tested without a window; the WebKit glue only converts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// What an asynchronous handler decides from the method, address and headers
// alone, before any byte of the body is read.
struct Admission {
  enum class Kind {
    read_body,  // read the body (up to the limit) and hand the request on
    answer,     // answer with `response`; the body is never read
    drop,       // never answer; the body is never read
  };
  Kind kind = Kind::read_body;
  Response response;

  static Admission read() { return {}; }
  static Admission answer_now(Response r) { return {Kind::answer, std::move(r)}; }
  static Admission dropped() { return {Kind::drop, {}}; }
};

// An asynchronous handler whose requests are looked at before their body is
// read. `admit` sees the request with an empty body (no `admit`: every body
// is read); a body longer than `body_limit` bytes is answered by
// body_too_large() and never handed to `handle`.
struct AsyncEndpoint {
  std::function<Admission(const Request& head)> admit;
  AsyncHandler handle;
  std::size_t body_limit = 0;
};

// The plain-text answers of the body reader, shared by every path that reads
// a body: status 413 for a body over the limit, status 500 for a body stream
// that broke before its end (nothing of such a body is used).
Response body_too_large(std::size_t limit);
Response body_unreadable(std::string_view reason);

}  // namespace qavo::http
