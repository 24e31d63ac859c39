/*
 * Takes one request from its admission check to its handler. serve puts the head before the
 * endpoint, and read_body then pulls the body in through a chain of asynchronous reads, each
 * started from the completion of the one before. A single heap-allocated Reading carries the
 * stream, the limit, the bytes so far and the callback along the chain, owned by whichever step is
 * running. The chain ends in finish, which reports complete, too_large or failed.
 */
#include "framework/gtk/request_body.h"

#include <memory>

#include "framework/glib_ptr.h"

namespace qavo::scheme {
namespace {

constexpr gsize kChunk = 64 * 1024;

struct Reading {
  glib::Object<GInputStream> stream;
  std::size_t limit = 0;
  http::Bytes bytes;
  std::function<void(BodyRead)> done;
};

void finish(std::unique_ptr<Reading> state, BodyRead::Outcome outcome, std::string error = {}) {
  BodyRead read;
  read.outcome = outcome;
  read.error = std::move(error);
  // Bytes gathered before a failure or an overrun stay behind in the state and die with it.
  if (outcome == BodyRead::Outcome::complete) read.bytes = std::move(state->bytes);
  auto done = std::move(state->done);
  state.reset();  // the stream and what came of the body go before the handler runs
  done(std::move(read));
}

void read_more(std::unique_ptr<Reading> state) {
  // Taken before the call because state.release() empties the unique_ptr; the released Reading
  // keeps the stream referenced until the callback takes it back.
  GInputStream* stream = state->stream.get();
  g_input_stream_read_bytes_async(
      stream, kChunk, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reading> st(static_cast<Reading*>(data));
        glib::ErrorPtr error;
        glib::BytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
        if (error || !chunk) {
          std::string reason = error ? error.message() : "the body stream ended without an answer";
          return finish(std::move(st), BodyRead::Outcome::failed, std::move(reason));
        }
        gsize size = 0;
        const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk.get(), &size));
        // An empty chunk is how GIO reports the end of the stream.
        if (size == 0) return finish(std::move(st), BodyRead::Outcome::complete);
        // Bytes held never exceed the limit, so the subtraction cannot wrap: with a limit of 100
        // and 90 held, 10 more pass and 11 do not.
        if (size > st->limit - st->bytes.size()) {
          // Nothing more is read: the rest of an oversized body never reaches memory.
          return finish(std::move(st), BodyRead::Outcome::too_large);
        }
        st->bytes.insert(st->bytes.end(), p, p + size);
        read_more(std::move(st));
      },
      state.release());
}

}  // namespace

void read_body(GInputStream* stream, std::size_t limit, std::function<void(BodyRead)> done) {
  auto state = std::make_unique<Reading>();
  state->stream = glib::Object<GInputStream>::ref(stream);
  state->limit = limit;
  state->done = std::move(done);
  read_more(std::move(state));
}

void serve(const http::AsyncEndpoint& endpoint, http::Request head, GInputStream* body, http::Reply reply) {
  if (endpoint.admit) {
    http::Admission admission = endpoint.admit(head);
    if (admission.kind == http::Admission::Kind::answer) return reply(std::move(admission.response));
    if (admission.kind == http::Admission::Kind::drop) return;
  }
  if (!body) return endpoint.handle(std::move(head), std::move(reply));
  const std::size_t limit = endpoint.body_limit;
  read_body(body, limit, [handle = endpoint.handle, head = std::move(head), limit,
                          reply = std::move(reply)](BodyRead read) mutable {
    switch (read.outcome) {
      case BodyRead::Outcome::too_large:
        return reply(http::body_too_large(limit));
      case BodyRead::Outcome::failed:
        return reply(http::body_unreadable(read.error));
      case BodyRead::Outcome::complete:
        head.body = std::move(read.bytes);
        return handle(std::move(head), std::move(reply));
    }
  });
}

}  // namespace qavo::scheme
