// Reads a request body from the engine's body stream, chunk by chunk on the
// main context, to its end or until it passes a limit. A stream that fails
// before its end is a failure, never a shorter body: a command must not act
// on part of what the page sent.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>

#include "framework/http.h"

namespace qavo::scheme {

struct BodyRead {
  enum class Outcome {
    complete,   // `bytes` holds the whole body
    too_large,  // more than the limit arrived; reading stopped there
    failed,     // the stream broke; `error` says how
  };
  Outcome outcome = Outcome::complete;
  http::Bytes bytes;
  std::string error;
};

// Reads `stream` (a reference is taken) and calls `done` once, on the thread
// that runs the default main context.
void read_body(GInputStream* stream, std::size_t limit, std::function<void(BodyRead)> done);

// One request's road through an endpoint once its head is known: the head is
// admitted (or answered, or dropped, and then nothing of the body is read),
// the body is read up to the endpoint's limit, and only a whole body reaches
// the handler. A body over the limit gets http::body_too_large(), a broken
// one http::body_unreadable(). `body` may be null (no body).
void serve(const http::AsyncEndpoint& endpoint, http::Request head, GInputStream* body, http::Reply reply);

}  // namespace qavo::scheme
