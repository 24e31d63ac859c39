// What these tests catch: a request that reaches a command without the run's
// invoke key, from another origin or window, or without a grant; a malformed
// request answered as if it were fine (or not answered, so the page hangs); an
// answer without the CORS header the engine needs to hand error answers to the
// page; a command answered twice; the fallback message channel skipping a check.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/ipc/ipc.h"
#include "framework/ipc_contract.h"

namespace qavo::ipc {
namespace {

using nlohmann::json;
// The key is 20 characters long. The compare tests lean on that length: a prefix of 19 is one
// short, and 20 other characters have the right length but the wrong content.
const std::string kKey = "0123456789abcdefghij";

std::string text_of(const http::Bytes& b) { return std::string(b.begin(), b.end()); }
http::Bytes bytes_of(std::string_view s) { return http::Bytes(s.begin(), s.end()); }

// A plug-in "probe" whose commands record what they got.
class ProbePlugin : public Plugin {
 public:
  ProbePlugin() {
    // The call is stored before it is answered, so a test can look at `calls` to see whether a
    // request got through to a command at all. The body goes back in the form it came in, bytes as
    // bytes and JSON as JSON.
    add_command("echo", [this](Invocation call, Resolve resolve) {
      calls.push_back(std::move(call));
      // `call` has been moved from by now, so the body must be read from the stored element.
      const auto& last = calls.back();
      if (const auto* raw = std::get_if<http::Bytes>(&last.body)) resolve(InvokeResult::bytes(*raw));
      else resolve(InvokeResult::success(std::get<json>(last.body)));
    });
    add_command("fail", [](Invocation, Resolve resolve) { resolve(InvokeResult::failure("it broke")); });
    // Both answers are given in the same call, so nothing but the endpoint can hold back the
    // second one.
    add_command("twice", [](Invocation, Resolve resolve) {
      resolve(InvokeResult::success(1));
      resolve(InvokeResult::success(2));
    });
    // This command never touches its resolver. The page gets an answer only if the endpoint turns
    // the exception into one.
    add_command("throws", [](Invocation, Resolve) -> void { throw std::runtime_error("thrown"); });
  }
  std::string_view name() const override { return "probe"; }
  std::vector<Invocation> calls;
};

class IpcEndpoint : public ::testing::Test {
 protected:
  // Builds an endpoint whose every outside dependency is a member of the fixture. The last two
  // granted commands cannot run: `absent` is not a command of the probe and `nobody` is not a
  // plug-in. They are granted so that a request for them passes the permission check and fails at
  // the lookup behind it.
  void SetUp() override {
    CommandGrant main_only;
    main_only.windows = {"main"};
    for (const char* cmd : {"plugin:probe|echo", "plugin:probe|fail", "plugin:probe|twice", "plugin:probe|throws",
                            "plugin:probe|absent", "plugin:nobody|thing"}) {
      permissions_.allowed[cmd] = {main_only};
    }
    endpoint_.invoke_key = kKey;
    endpoint_.access = [this](std::string_view c, const Caller& who) { return permissions_.check(c, who); };
    endpoint_.find_plugin = [this](std::string_view n) -> Plugin* { return n == "probe" ? &plugin_ : nullptr; };
    // Work for the main thread is only queued here. It runs when a test drains `posted_`, as
    // `send` does, so a test that calls the endpoint directly has to drain the queue itself.
    endpoint_.to_main = [this](std::function<void()> fn) { posted_.push_back(std::move(fn)); };
    endpoint_.warn = [this](std::string_view line) { warnings_.emplace_back(line); };
  }

  // Builds a request that passes every check, from which a test then spoils one part. The command
  // goes into the URI as it stands, so callers pass it percent-encoded: `plugin%3Aprobe%7Cecho`
  // stands for `plugin:probe|echo`.
  http::Request post(std::string command, std::string body = "{}", std::string type = "application/json") {
    http::Request r;
    r.method = "POST";
    r.uri = "ipc://localhost/" + command;
    r.window = "main";
    r.headers = {{"Content-Type", type},
                 {"Origin", "qavo://localhost"},
                 {"Qavo-Callback", "11"},
                 {"Qavo-Error", "22"},
                 {"Qavo-Invoke-Key", kKey}};
    r.body = bytes_of(body);
    return r;
  }

  // Every answer that arrives, after running what was posted to the main thread.
  std::vector<http::Response> send(http::Request request) {
    std::vector<http::Response> answers;
    // The callback refers to the local `answers`, so it must not be called after this function
    // returns. That is why the queue is drained before the return.
    handle(endpoint_, std::move(request), [&](http::Response r) { answers.push_back(std::move(r)); });
    // The loop goes by index and reads the size again on each pass, so work posted by a running
    // job is run too.
    for (std::size_t i = 0; i < posted_.size(); ++i) posted_[i]();
    posted_.clear();
    return answers;
  }

  // Expects exactly one answer, which catches both a request left hanging and one answered twice.
  // The expectation does not stop the test, so an empty list gives a default response instead of
  // reading a front element that is not there.
  http::Response one(http::Request request) {
    auto answers = send(std::move(request));
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? http::Response{} : answers.front();
  }

  PermissionSet permissions_;
  ProbePlugin plugin_;
  Endpoint endpoint_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::string> warnings_;
};

// Takes the object by value, so the caller's message stays as it was and can be varied again.
json with(json object, const std::string& member, json value) {
  object[member] = std::move(value);
  return object;
}

void expect_cors(const http::Response& r) {
  EXPECT_EQ(http::header(r.headers, "Access-Control-Allow-Origin"), "*");
}

TEST_F(IpcEndpoint, OptionsIsAnsweredAtOnceAndOtherMethodsGet405) {
  auto request = post("plugin%3Aprobe%7Cecho");
  request.method = "OPTIONS";
  // With no headers left, the request carries neither key nor origin. A browser's preflight cannot
  // carry the page's custom headers either, so OPTIONS has to be answered without them.
  request.headers.clear();
  http::Response options = one(request);
  EXPECT_EQ(options.status, 200);
  EXPECT_TRUE(options.body.empty());
  EXPECT_EQ(http::header(options.headers, "Access-Control-Allow-Headers"), "*");
  expect_cors(options);

  // The request still has no headers, so a 405 here also shows that the method is judged before
  // missing headers are reported. Lower-case `post` is in the list because method names are
  // case-sensitive.
  for (const char* method : {"GET", "PUT", "DELETE", "post"}) {
    request.method = method;
    http::Response r = one(request);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(text_of(r.body), "only POST and OPTIONS are allowed");
    EXPECT_EQ(http::header(r.headers, "Content-Type"), "text/plain");
    expect_cors(r);
  }
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, MalformedRequestsGet500WithATextNamingTheFault) {
  struct Case {
    std::string what, header, value;  // value "" removes the header
    std::string text;
  };
  // Each row spoils one header of an otherwise good request, so the text can only come from that
  // fault. 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  const Case cases[] = {
      {"no invoke key", "Qavo-Invoke-Key", "", "missing header Qavo-Invoke-Key"},
      {"no origin", "Origin", "", "missing header Origin"},
      {"origin not a url", "Origin", "not a url", "invalid header Origin: not a URL"},
      {"no callback id", "Qavo-Callback", "", "missing header Qavo-Callback"},
      {"no error id", "Qavo-Error", "", "missing header Qavo-Error"},
      {"error id not digits", "Qavo-Error", "-1", "invalid header Qavo-Error: not a decimal callback id"},
      {"callback id too big", "Qavo-Callback", "4294967296", "invalid header Qavo-Callback: not a decimal callback id"},
      {"content type garbage", "Content-Type", "json", "unknown content type"},
      {"content type other", "Content-Type", "text/html; charset=utf-8",
       "content type text/html is not supported (only application/json and application/octet-stream)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = post("plugin%3Aprobe%7Cecho");
    // The old header is removed first, so the request never carries two of the same name. A row
    // with an empty value then simply leaves it out.
    std::erase_if(request.headers, [&](const auto& h) { return h.first == c.header; });
    if (!c.value.empty()) request.headers.emplace_back(c.header, c.value);
    http::Response r = one(request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text_of(r.body), c.text);
    EXPECT_EQ(http::header(r.headers, "Content-Type"), "text/plain");
    EXPECT_FALSE(http::header(r.headers, "Qavo-Response-Status"));  // the page's failure callback gets the text
    expect_cors(r);
  }
  // All headers are good here and the JSON stops after the colon, so the failure can only come
  // from parsing the body.
  http::Response bad_json = one(post("plugin%3Aprobe%7Cecho", "{\"a\":"));
  EXPECT_EQ(bad_json.status, 500);
  EXPECT_EQ(text_of(bad_json.body), "the request body is not valid JSON");
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, AWrongInvokeKeyGetsNoAnswerAndOneLineNamingNoKey) {
  // In order: an empty key, the last letter in the wrong case, one character short, one character
  // too long, and a single character. The near misses would catch a compare that ignores case or
  // looks only at the shared length.
  const std::string wrong_keys[] = {"", "0123456789abcdefghiJ", "0123456789abcdefghi", kKey + "x", "x"};
  for (const auto& wrong : wrong_keys) {
    SCOPED_TRACE(wrong);
    warnings_.clear();
    auto request = post("plugin%3Aprobe%7Cecho");
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Qavo-Invoke-Key"; });
    // The header is present even when its value is empty. That counts as a wrong key and gets
    // silence, while a header that is missing altogether gets a 500 with a text.
    request.headers.emplace_back("Qavo-Invoke-Key", wrong);
    EXPECT_TRUE(send(request).empty());
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0].find(kKey), std::string::npos);
    // Searching for an empty string finds it at position 0 of any text, so this check would fail
    // for the empty key whatever the line said.
    if (!wrong.empty()) {
      EXPECT_EQ(warnings_[0].find(wrong), std::string::npos);
    }
  }
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, WrongKeyLinesAreBoundedPerMinuteAndTheRestAreCounted) {
  // A page that loops on wrong keys must not have the main thread write a
  // line each time: with the error stream on a pipe nobody reads, it blocks.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The endpoint reads the time from this variable, so the test can step over the minute without
  // waiting.
  endpoint_.clock = [&now] { return now; };
  auto wrong = post("plugin%3Aprobe%7Cecho");
  std::erase_if(wrong.headers, [](const auto& h) { return h.first == "Qavo-Invoke-Key"; });
  wrong.headers.emplace_back("Qavo-Invoke-Key", "wrong");
  // `admit` is called directly, without `send`, because a dropped request has no answer to
  // collect.
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(admit(endpoint_, wrong).kind, http::Admission::Kind::drop);
  json message = {{std::string(ipc_contract::kInvokeKeyMember), "wrong"}, {"cmd", "plugin:probe|echo"},
                  {"callback", 1}, {"error", 2}};
  // The message channel draws on the same allowance as the requests above: after 10000 wrong keys
  // over both ways in, the number of lines is still that of one minute.
  for (int i = 0; i < 5000; ++i) handle_message(endpoint_, message.dump(), "main", [](std::string) {});
  ASSERT_EQ(warnings_.size(), static_cast<std::size_t>(kWrongKeyLinesPerMinute));
  for (const auto& line : warnings_) EXPECT_EQ(line, "IPC: dropped a request carrying a wrong invoke key");

  // After 59 seconds the minute is not over, so this request is counted but not written. One
  // second later the full 60 have passed and a line is due again.
  now += std::chrono::seconds(59);
  admit(endpoint_, wrong);
  EXPECT_EQ(warnings_.size(), static_cast<std::size_t>(kWrongKeyLinesPerMinute));
  now += std::chrono::seconds(1);
  admit(endpoint_, wrong);
  ASSERT_EQ(warnings_.size(), static_cast<std::size_t>(kWrongKeyLinesPerMinute) + 1);
  // The count covers 5000 requests, 5000 messages and the one at 59 seconds, less the lines that
  // were written. The request that brings this line out is not part of it.
  EXPECT_EQ(warnings_.back(), "IPC: dropped a request carrying a wrong invoke key (and " +
                                  std::to_string(10000 - kWrongKeyLinesPerMinute + 1) +
                                  " more not written since the last line)");
  // The line above used up the count, so the next one is plain again.
  admit(endpoint_, wrong);
  EXPECT_EQ(warnings_.back(), "IPC: dropped a request carrying a wrong invoke key");
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, TheKeyOriginAndGrantAreDecidedFromTheHeadBeforeAnyBodyIsRead) {
  // The body is left empty, so whatever `admit` decides can rest only on the URI, the window and
  // the headers.
  auto head = [&](std::string command, std::string key, std::string origin) {
    http::Request r = post(std::move(command), "");
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Qavo-Invoke-Key" || h.first == "Origin"; });
    r.headers.emplace_back("Qavo-Invoke-Key", std::move(key));
    r.headers.emplace_back("Origin", std::move(origin));
    return r;
  };
  using Kind = http::Admission::Kind;
  // `read_body` is the one outcome that lets the request go on. `drop` gives no answer, and
  // `answer` carries a finished response, so in both of those cases the body need not be read.
  EXPECT_EQ(admit(endpoint_, head("plugin%3Aprobe%7Cecho", kKey, "qavo://localhost")).kind, Kind::read_body);
  EXPECT_EQ(admit(endpoint_, head("plugin%3Aprobe%7Cecho", "wrong", "qavo://localhost")).kind, Kind::drop);
  EXPECT_EQ(warnings_.size(), 1u);
  // The first has a granted command but a foreign origin, the second the right origin but a
  // command without a grant. The page is told the same thing for both.
  for (auto refused : {head("plugin%3Aprobe%7Cecho", kKey, "https://example.com"),
                       head("plugin%3Adialog%7Cmessage", kKey, "qavo://localhost")}) {
    http::Admission a = admit(endpoint_, refused);
    ASSERT_EQ(a.kind, Kind::answer);
    EXPECT_EQ(http::header(a.response.headers, "Qavo-Response-Status"), "error");
    EXPECT_NE(text_of(a.response.body).find("not allowed by ACL"), std::string::npos);
  }
  http::Admission malformed = admit(endpoint_, head("plugin%3Aprobe%7Cecho", kKey, "not a url"));
  ASSERT_EQ(malformed.kind, Kind::answer);
  EXPECT_EQ(malformed.response.status, 500);
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, ABodyOverTheCapIsRefusedWith413AfterTheKeyAndGrantAndNeverReachesTheCommand) {
  auto over = [&](std::string command) {
    // The raw content type keeps JSON parsing out of the test, as a body of `x` characters would
    // be invalid JSON.
    http::Request r = post(std::move(command), "", "application/octet-stream");
    // One byte over the cap is the smallest body that must be refused.
    r.body.assign(kMaxBodyBytes + 1, 'x');
    return r;
  };
  http::Response r = one(over("plugin%3Aprobe%7Cecho"));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(text_of(r.body), "payload too large: the request body is over the limit of 64 MiB");
  expect_cors(r);

  // The key and the grant come first: a wrong key still gets no answer, a
  // refused command its refusal.
  auto wrong = over("plugin%3Aprobe%7Cecho");
  std::erase_if(wrong.headers, [](const auto& h) { return h.first == "Qavo-Invoke-Key"; });
  wrong.headers.emplace_back("Qavo-Invoke-Key", "wrong");
  EXPECT_TRUE(send(std::move(wrong)).empty());
  r = one(over("plugin%3Adialog%7Cmessage"));
  // The refusal is a JSON string, quotes included, so it is parsed before it is compared with the
  // plain text.
  EXPECT_EQ(json::parse(text_of(r.body)), "Command plugin:dialog|message not allowed by ACL");
  EXPECT_TRUE(plugin_.calls.empty());

  // The largest real write fits many times over.
  r = one(post("plugin%3Aprobe%7Cecho", std::string(8 * 1024 * 1024, 'a'), "application/octet-stream"));
  EXPECT_EQ(http::header(r.headers, "Qavo-Response-Status"), "ok");
}

TEST(IpcKeyCompare, OnlyTheWholeKeyMatches) {
  EXPECT_TRUE(same_key(kKey, kKey));
  EXPECT_FALSE(same_key("", ""));  // an unset key never lets anything through
  EXPECT_FALSE(same_key(kKey.substr(0, 19), kKey));
  EXPECT_FALSE(same_key(kKey + "!", kKey));
  // Same length, different content: a compare that stopped at the length would let this through.
  EXPECT_FALSE(same_key(std::string(kKey.size(), 'x'), kKey));
}

TEST_F(IpcEndpoint, OriginWindowAndGrantDecideBeforeAnyCommandRuns) {
  struct Case {
    std::string command, origin, window, rejection;
  };
  const Case cases[] = {
      {"plugin%3Aprobe%7Cecho", "https://example.com", "main", "Command plugin:probe|echo not allowed by ACL"},
      {"plugin%3Aprobe%7Cecho", "qavo://localhost.example.com", "main", "Command plugin:probe|echo not allowed by ACL"},
      {"plugin%3Aprobe%7Cecho", "qavo://localhost", "other", "Command plugin:probe|echo not allowed by ACL"},
      {"plugin%3Aprobe%7Cecho", "qavo://localhost", "", "Command plugin:probe|echo not allowed by ACL"},
      {"plugin%3Adialog%7Cconfirm", "qavo://localhost", "main", "Command plugin:dialog|confirm not allowed by ACL"},
      {"plugin%3Anobody%7Cthing", "qavo://localhost", "main", "plugin nobody not found"},
      {"plugin%3Aprobe%7Cabsent", "ipc://localhost", "main", "Command absent not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.origin + " " + c.window);
    auto request = post(c.command);
    std::erase_if(request.headers, [](const auto& h) { return h.first == "Origin"; });
    request.headers.emplace_back("Origin", c.origin);
    request.window = c.window;
    http::Response r = one(request);
    // A refusal is a well-formed answer with status 200, marked as an error by the response
    // header. Status 500 is kept for requests that could not be understood.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(http::header(r.headers, "Qavo-Response-Status"), "error");
    EXPECT_EQ(json::parse(text_of(r.body)), c.rejection);
    expect_cors(r);
  }
  EXPECT_TRUE(plugin_.calls.empty());
}

TEST_F(IpcEndpoint, AGrantedCallGetsItsArgumentsAndTheAnswerShape) {
  http::Response r = one(post("plugin%3Aprobe%7Cecho", R"({"path":"/x","n":[1,2]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::header(r.headers, "Qavo-Response-Status"), "ok");
  EXPECT_EQ(http::header(r.headers, "Content-Type"), "application/json");
  // Without this header a browser hides `Qavo-Response-Status` from a script reading a
  // cross-origin answer, and the page could not tell success from failure.
  EXPECT_EQ(http::header(r.headers, "Access-Control-Expose-Headers"), "Qavo-Response-Status");
  expect_cors(r);
  EXPECT_EQ(json::parse(text_of(r.body)), json::parse(R"({"path":"/x","n":[1,2]})"));
  ASSERT_EQ(plugin_.calls.size(), 1u);
  EXPECT_EQ(plugin_.calls[0].plugin, "probe");
  EXPECT_EQ(plugin_.calls[0].command, "echo");
  EXPECT_FALSE(http::header(plugin_.calls[0].headers, "Qavo-Invoke-Key"));  // commands never see the key

  // An empty JSON body is the empty object.
  r = one(post("plugin%3Aprobe%7Cecho", ""));
  EXPECT_EQ(json::parse(text_of(r.body)), json::object());

  // Raw bodies stay bytes both ways, also without any Content-Type.
  const std::string raw("\x00\xFF{not json", 11);
  for (std::optional<std::string> type : {std::optional<std::string>("application/octet-stream"),
                                          std::optional<std::string>()}) {
    // When there is no type, the empty value is only a placeholder, and the next line removes the
    // header so that it is really absent.
    auto request = post("plugin%3Aprobe%7Cecho", raw, type.value_or(""));
    if (!type) std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
    r = one(request);
    EXPECT_EQ(http::header(r.headers, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(text_of(r.body), raw);
    EXPECT_TRUE(std::holds_alternative<http::Bytes>(plugin_.calls.back().body));
  }
}

TEST_F(IpcEndpoint, FailuresReachThePageAsErrorsAndEachCallIsAnsweredOnce) {
  http::Response r = one(post("plugin%3Aprobe%7Cfail"));
  EXPECT_EQ(http::header(r.headers, "Qavo-Response-Status"), "error");
  EXPECT_EQ(json::parse(text_of(r.body)), "it broke");

  r = one(post("plugin%3Aprobe%7Ctwice"));
  // The first answer wins. That the second one is not delivered as well is checked inside `one`.
  EXPECT_EQ(json::parse(text_of(r.body)), 1);

  r = one(post("plugin%3Aprobe%7Cthrows"));
  EXPECT_EQ(json::parse(text_of(r.body)), "thrown");

  // The endpoint keeps answering after failures.
  r = one(post("plugin%3Aprobe%7Cecho", "[1]"));
  EXPECT_EQ(http::header(r.headers, "Qavo-Response-Status"), "ok");
}

TEST_F(IpcEndpoint, TheMessageChannelRunsTheSameChecksAndAnswersThroughTheCallback) {
  std::vector<std::string> scripts;
  auto run = [&](std::string s) { scripts.push_back(std::move(s)); };
  // Clears the scripts of the previous message, so each check sees only what its own message
  // caused, then runs the queued work as `send` does.
  auto deliver = [&](json message, std::string window = "main") {
    scripts.clear();
    handle_message(endpoint_, message.dump(), window, run);
    for (std::size_t i = 0; i < posted_.size(); ++i) posted_[i]();
    posted_.clear();
  };
  const std::string member(ipc_contract::kInvokeKeyMember);
  // A message carries in its members what a request carries in URI and headers. Success must call
  // back with id 11 and failure with id 22, so the number in the script shows which way the call
  // went.
  json call = {{"cmd", "plugin:probe|echo"}, {"callback", 11}, {"error", 22},
               {"options", {{"headers", {{"path", "%2Fx"}}}, {"customProtocolIpcBlocked", true}}},
               {"payload", {{"a", 1}}}, {member, kKey}};
  deliver(call);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "window.__QAVO_IPC__.runCallback(11, {\"a\":1});");
  EXPECT_EQ(http::header(plugin_.calls.back().headers, "path"), "%2Fx");

  deliver(with(call, "cmd", "plugin:dialog|message"));
  EXPECT_EQ(scripts.at(0), "window.__QAVO_IPC__.runCallback(22, \"Command plugin:dialog|message not allowed by ACL\");");

  deliver(call, "other");
  // `rfind` with position 0 can match only at the start, so this asks whether the script begins
  // with the failure callback.
  EXPECT_EQ(scripts.at(0).rfind("window.__QAVO_IPC__.runCallback(22, ", 0), 0u);

  warnings_.clear();
  std::size_t before = plugin_.calls.size();
  deliver(with(call, member, "wrong"));
  json without_key = call;
  without_key.erase(member);
  // A message without the key is dropped with a warning, just like one with a wrong key. Over HTTP
  // a missing key header is answered with a 500.
  deliver(without_key);
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(plugin_.calls.size(), before);
}

TEST(IpcChannel, MessagesAreNumberedInSendOrderAndLargeOnesAreFetched) {
  std::vector<std::string> scripts;
  auto store = std::make_shared<ChannelStore>();
  EXPECT_FALSE(Channel::from_argument("not a channel", [](std::string) {}, store));
  // The prefix alone is not enough: what follows it has to be a number, and `x1` is not.
  EXPECT_FALSE(Channel::from_argument("__QAVO_CHANNEL__:x1", [](std::string) {}, store));
  auto channel = Channel::from_argument("__QAVO_CHANNEL__:77", [&](std::string s) { scripts.push_back(s); }, store);
  ASSERT_TRUE(channel);
  channel->send({{"event", "Started"}});
  channel->send({{"event", "Progress"}});
  // This message is too large to go inline, yet it still takes number 2, so the page can put it in
  // its place even if the fetch ends after later messages have arrived.
  channel->send(std::string(10000, 'x'));
  channel->close();
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(scripts[0], R"(window.__QAVO_IPC__.runCallback(77, {"index":0,"message":{"event":"Started"}});)");
  EXPECT_EQ(scripts[1], R"(window.__QAVO_IPC__.runCallback(77, {"index":1,"message":{"event":"Progress"}});)");
  EXPECT_NE(scripts[2].find("plugin:__channel__|fetch"), std::string::npos);
  EXPECT_NE(scripts[2].find("index: 2"), std::string::npos);
  EXPECT_EQ(scripts[2].find(std::string(100, 'x')), std::string::npos);  // not inline
  // Closing takes the next free number, 3 after messages 0 to 2, so the page can tell whether
  // anything before the end is still to come.
  EXPECT_EQ(scripts[3], R"(window.__QAVO_IPC__.runCallback(77, {"end":true,"index":3});)");
  std::smatch id;
  ASSERT_TRUE(std::regex_search(scripts[2], id, std::regex("\"Qavo-Channel-Message\":\"([0-9a-f]{32})\"")));
  // The store holds the message as JSON text, so the expected value is the dumped string with its
  // quotes.
  EXPECT_EQ(store->take(id[1].str()), json(std::string(10000, 'x')).dump());
  EXPECT_FALSE(store->take(id[1].str()));  // fetched once
}

TEST(IpcChannel, LargeMessagesWaitUnderRandomIdsAndOnlyForAShortTime) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  std::vector<std::pair<milliseconds, std::function<void()>>> timers;
  std::uint8_t next = 0xa0;
  ChannelStore store([&](std::span<std::uint8_t> out) {
                       for (auto& b : out) b = next;
                       ++next;
                       return Result<void>{};
                     },
                     [&] { return now; },
                     [&](milliseconds delay, std::function<void()> drop) { timers.emplace_back(delay, drop); });

  // Ids come from the random source, never from a counter a page could guess.
  auto first = store.put("\"one\"");
  auto second = store.put("\"two\"");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0");
  EXPECT_EQ(*second, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
  EXPECT_FALSE(store.take("1"));

  // A message nobody fetches is dropped by its timer once its time is up.
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].first, duration_cast<milliseconds>(ChannelStore::kLifetime));
  // One second before its time is up, a message can still be fetched.
  now += ChannelStore::kLifetime - seconds(1);
  EXPECT_EQ(store.take(*first), "\"one\"");
  now += seconds(1);
  // The test fires the timer by hand, now that exactly the lifetime has passed. The first message
  // went with its `take` and the second goes here, so the store ends up empty.
  timers[1].second();
  EXPECT_EQ(store.size(), 0u);

  // Without a timer, the next put or take drops what has waited too long.
  ChannelStore untimed({}, [&] { return now; });
  // No random source is passed either, and the id still has the usual 32 hex digits.
  auto third = untimed.put("3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->size(), 32u);
  now += ChannelStore::kLifetime;
  // A message whose age equals the lifetime already counts as expired.
  EXPECT_FALSE(untimed.take(*third));

  // Without a random id the message still arrives, inside the script.
  std::vector<std::string> scripts;
  auto failing = std::make_shared<ChannelStore>([](std::span<std::uint8_t>) -> Result<void> {
    return make_error("no random source");
  });
  auto channel = Channel::from_argument("__QAVO_CHANNEL__:5", [&](std::string s) { scripts.push_back(s); }, failing);
  channel->send(std::string(10000, 'y'));
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(std::string(10000, 'y')), std::string::npos);
}

TEST(IpcScripts, ValuesAreWrittenAsAsciiSoNoTextCanBreakOutOfTheScript) {
  // The text holds a line separator, which older JavaScript engines treat as the end of a line
  // inside a string, and a quote followed by code that would run if the string ended there.
  std::string script = callback_script(5, "</script>\u2028\"); alert(1); (\"");
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  // The separator comes out as an escape and both quotes get a backslash, so the whole text stays
  // one string argument.
  EXPECT_EQ(script, "window.__QAVO_IPC__.runCallback(5, \"</script>\\u2028\\\"); alert(1); (\\\"\");");
}

}  // namespace
}  // namespace qavo::ipc
