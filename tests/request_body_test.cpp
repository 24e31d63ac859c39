// What these tests catch in the road of a request body from the engine to a
// handler: a body stream that breaks half way handed on as if it had ended (a
// write would then replace a file with part of its content and answer "ok"),
// a body read whole however long it is, and a body read before the head has
// been admitted (so a request without the key still costs its whole body in
// memory).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/request_body.h"

namespace {

using qavo::http::Bytes;
using qavo::scheme::BodyRead;

// What a fake body stream serves: these chunks in turn, then the end, a
// failure, or (endless) the same chunk for ever.
struct Script {
  std::deque<std::string> chunks;
  enum class After { end, fail, repeat } after = After::end;
  std::size_t served = 0;  // bytes handed out
  int reads = 0;
};

}  // namespace

// A GInputStream over a Script (the engine's body stream in these tests).
extern "C" {
typedef struct {
  GInputStream parent;
  Script* script;
} FakeBodyStream;
typedef struct {
  GInputStreamClass parent_class;
} FakeBodyStreamClass;
}

G_DEFINE_TYPE(FakeBodyStream, fake_body_stream, G_TYPE_INPUT_STREAM)

static gssize fake_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  Script& script = *reinterpret_cast<FakeBodyStream*>(stream)->script;
  ++script.reads;
  if (script.chunks.empty()) {
    if (script.after == Script::After::fail) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "the connection was closed");
      return -1;
    }
    if (script.after == Script::After::end) return 0;
    script.chunks.push_back(std::string(64 * 1024, 'r'));
  }
  std::string& chunk = script.chunks.front();
  gsize n = std::min<gsize>(count, chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) script.chunks.pop_front();
  script.served += n;
  return static_cast<gssize>(n);
}

static void fake_body_stream_class_init(FakeBodyStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = fake_body_stream_read;
}
static void fake_body_stream_init(FakeBodyStream*) {}

namespace {

GInputStream* fake_stream(Script& script) {
  auto* stream = static_cast<FakeBodyStream*>(g_object_new(fake_body_stream_get_type(), nullptr));
  stream->script = &script;
  return G_INPUT_STREAM(stream);
}

// Runs the default main context until `done` holds.
template <typename Done>
void spin_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

BodyRead read_all(Script& script, std::size_t limit) {
  GInputStream* stream = fake_stream(script);
  std::optional<BodyRead> result;
  qavo::scheme::read_body(stream, limit, [&](BodyRead r) { result = std::move(r); });
  g_object_unref(stream);
  spin_until([&] { return result.has_value(); });
  return std::move(*result);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RequestBody, AStreamThatFailsHalfWayIsAFailureNotAShorterBody) {
  Script script{{"{\"state\":", "{\"config\":["}, Script::After::fail};
  BodyRead read = read_all(script, 1024);
  EXPECT_EQ(read.outcome, BodyRead::Outcome::failed);
  EXPECT_TRUE(read.bytes.empty());
  EXPECT_EQ(read.error, "the connection was closed");
}

TEST(RequestBody, AWholeBodyArrivesAsSentUpToExactlyTheLimit) {
  Script script{{"abc", "def", std::string(10, 'g')}, Script::After::end};
  BodyRead read = read_all(script, 16);
  EXPECT_EQ(read.outcome, BodyRead::Outcome::complete);
  EXPECT_EQ(text_of(read.bytes), "abcdef" + std::string(10, 'g'));

  Script empty{{}, Script::After::end};
  EXPECT_EQ(read_all(empty, 16).outcome, BodyRead::Outcome::complete);
}

TEST(RequestBody, ABodyOverTheLimitStopsBeingReadRightAfterTheLimit) {
  Script endless{{}, Script::After::repeat};
  const std::size_t limit = 1024 * 1024;
  BodyRead read = read_all(endless, limit);
  EXPECT_EQ(read.outcome, BodyRead::Outcome::too_large);
  EXPECT_TRUE(read.bytes.empty());
  EXPECT_LE(endless.served, limit + 64 * 1024);  // one chunk past the limit at most

  Script one_over{{std::string(16, 'a'), "b"}, Script::After::end};
  EXPECT_EQ(read_all(one_over, 16).outcome, BodyRead::Outcome::too_large);
}

// An endpoint that records what reached its handler.
struct Recorder {
  std::vector<qavo::http::Request> handled;
  std::vector<qavo::http::Response> answers;
  qavo::http::AsyncEndpoint endpoint(std::function<qavo::http::Admission(const qavo::http::Request&)> admit) {
    qavo::http::AsyncEndpoint e;
    e.admit = std::move(admit);
    e.body_limit = 1024;
    e.handle = [this](qavo::http::Request r, qavo::http::Reply reply) {
      handled.push_back(std::move(r));
      qavo::http::Response ok;
      ok.status = 200;
      reply(std::move(ok));
    };
    return e;
  }
  void serve(const qavo::http::AsyncEndpoint& e, Script& script, bool answered = true) {
    GInputStream* stream = fake_stream(script);
    std::size_t before = answers.size();
    qavo::scheme::serve(e, qavo::http::Request{"POST", "ipc://localhost/x", {}, {}, "main"}, stream,
                        [this](qavo::http::Response r) { answers.push_back(std::move(r)); });
    g_object_unref(stream);
    if (answered) spin_until([&] { return answers.size() > before; });
    else for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }
};

TEST(RequestBody, ABrokenOrOversizedBodyIsAnsweredAndNeverHandedToTheHandler) {
  Recorder recorder;
  auto endpoint = recorder.endpoint(nullptr);
  Script broken{{"half of a file"}, Script::After::fail};
  recorder.serve(endpoint, broken);
  Script large{{std::string(2048, 'x')}, Script::After::end};
  recorder.serve(endpoint, large);
  EXPECT_TRUE(recorder.handled.empty());
  ASSERT_EQ(recorder.answers.size(), 2u);
  EXPECT_EQ(recorder.answers[0].status, 500);
  EXPECT_EQ(text_of(recorder.answers[0].body), "the request body could not be read: the connection was closed");
  EXPECT_EQ(recorder.answers[1].status, 413);
  EXPECT_EQ(text_of(recorder.answers[1].body),
            "payload too large: the request body is over the limit of 1024 bytes");
  for (const auto& answer : recorder.answers) {
    EXPECT_EQ(qavo::http::header(answer.headers, "Content-Type"), "text/plain");
    EXPECT_EQ(qavo::http::header(answer.headers, "Access-Control-Allow-Origin"), "*");
  }

  Script whole{{"all", " of it"}, Script::After::end};
  recorder.serve(endpoint, whole);
  ASSERT_EQ(recorder.handled.size(), 1u);
  EXPECT_EQ(text_of(recorder.handled[0].body), "all of it");
}

TEST(RequestBody, AHeadThatIsAnsweredOrDroppedHasNoneOfItsBodyRead) {
  Recorder recorder;
  qavo::http::Response refusal;
  refusal.status = 200;
  for (auto admission : {qavo::http::Admission::answer_now(refusal), qavo::http::Admission::dropped()}) {
    Script endless{{}, Script::After::repeat};
    recorder.serve(recorder.endpoint([&](const qavo::http::Request&) { return admission; }), endless,
                   admission.kind == qavo::http::Admission::Kind::answer);
    EXPECT_EQ(endless.reads, 0);
  }
  EXPECT_TRUE(recorder.handled.empty());
  EXPECT_EQ(recorder.answers.size(), 1u);  // the refusal; the dropped one gets nothing
}

}  // namespace
