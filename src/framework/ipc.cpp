/*
 * Carries calls from the page to plugin commands and their results back. A call arrives as a
 * scheme request, through admit and handle, or as a script message, through handle_message. Both
 * compare the invoke key and then share run_call, which checks access, finds the command and runs
 * it with a resolver that works once. The result returns as an HTTP response or as a script that
 * runs a page callback. Channel sends further messages to a callback and leaves large ones in a
 * ChannelStore, from which the page fetches them with a call that again ends in run_call.
 */
#include "framework/ipc.h"

#include <glib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>

#include "framework/app.h"
#include "framework/ipc_contract.h"
#include "framework/uri_text.h"
#include "framework/worker_pool.h"
#include "platform/platform.h"

namespace qavo::ipc {
namespace {

using nlohmann::json;
namespace contract = ipc_contract;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

void add_cors(http::Response& r) { r.headers.emplace_back("Access-Control-Allow-Origin", "*"); }

http::Response text_answer(int status, std::string_view text) {
  http::Response r;
  r.status = status;
  add_cors(r);
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(text.begin(), text.end());
  return r;
}

// Accepts the characters HTTP allows in a token. Empty text is refused, so in media_type both
// "/json" and "text/" fail, and a second slash fails because it is not a token character.
bool is_token(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "type/subtype" of a Content-Type, lower-case, or nothing when it does not parse.
std::optional<std::string> media_type(std::string_view value) {
  // Parameters are cut off first: "Application/JSON; charset=utf-8" ends up as "application/json".
  // Without a semicolon find gives npos and substr keeps the whole value.
  std::string essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!is_token(std::string_view(essence).substr(0, slash)) ||
      !is_token(std::string_view(essence).substr(slash + 1))) {
    return std::nullopt;
  }
  return lower(essence);
}

std::optional<std::uint32_t> decimal_id(std::string_view text) {
  // Ten digits cannot overflow 64 bits, so the from_chars result needs no check. The 32-bit bound
  // is then tested on the full number: 4294967295 passes, 4294967296 does not.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// An absolute URL's scheme and what follows, enough to tell an origin apart.
bool parses_as_url(std::string_view text) {
  // The colon needs text on both sides. The Origin value "null", which browsers send for an opaque
  // origin, has no colon and so is refused.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  for (char c : text) {
    // The cast matters where char is signed: without it bytes from 0x80 up would be negative and
    // be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Only an absent header is an error here; a header with an empty value is returned as an empty
// string.
Result<std::string> required(const http::Headers& headers, std::string_view name) {
  auto value = http::header(headers, name);
  if (!value) return make_error("missing header " + std::string(name));
  return *value;
}

Result<std::uint32_t> required_id(const http::Headers& headers, std::string_view name) {
  auto value = required(headers, name);
  if (!value) return Error{value.error()};
  auto id = decimal_id(*value);
  if (!id) return make_error("invalid header " + std::string(name) + ": not a decimal callback id");
  return *id;
}

std::string dump(const json& value) {
  // Invalid UTF-8 is replaced instead of throwing, so a command's result can be sent whatever
  // bytes its strings hold.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON value as page script text: ASCII only, so no character can end the
// script early.
std::string script_value(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

// The bytes 1, 2 and 255 become "new Uint8Array([1,2,255]).buffer", so the page's callback
// receives an ArrayBuffer.
std::string bytes_script(const http::Bytes& bytes) {
  std::string out = "new Uint8Array([";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]).buffer";
}

Caller caller_of(const http::Request& request, const RequestHead& head) {
  return Caller{request.window, request.window, is_local_origin(head.origin), head.origin};
}

void warn_wrong_key(const Endpoint& ep) {
  if (ep.warn) ep.warn("IPC: dropped a request carrying a wrong invoke key");
}

// The access check, with the framework's own channel fetch, which only our
// own pages may call.
Result<Access> authorize(const Endpoint& ep, const std::string& command, const Caller& caller) {
  // The channel fetch is decided by the caller's origin alone and never reaches ep.access. For
  // other commands an endpoint without an access function refuses, so a check left unset denies
  // the call.
  if (command == kChannelFetchCommand) {
    if (caller.local_origin) return Access{};
  } else if (ep.access) {
    return ep.access(command, caller);
  }
  return make_error("Command " + command + " not allowed by ACL");
}

// The checks after the key and the dispatch, shared by both transports.
void run_call(const Endpoint& ep, const std::string& command, InvokeBody body, http::Headers headers,
              const Caller& caller, std::function<void(InvokeResult)> finish) {
  // Copies of resolve share this flag. A command that resolves and then throws, or resolves from
  // two threads at once, still reaches finish a single time.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Resolve resolve = [finish = std::move(finish), once](InvokeResult result) {
    if (once->exchange(true)) return;
    finish(std::move(result));
  };

  auto access = authorize(ep, command, caller);
  if (!access) return resolve(InvokeResult::failure(access.error()));
  if (command == kChannelFetchCommand) {
    auto id = http::header(headers, contract::kChannelMessageHeader);
    // take removes the message, so a second fetch with the same id fails, as does a missing header
    // or an endpoint without a store.
    auto text = id && ep.channels ? ep.channels->take(*id) : std::nullopt;
    if (!text) return resolve(InvokeResult::failure("channel message not found"));
    // Parsed with exceptions off, since this line lies outside the try block below.
    return resolve(InvokeResult::success(json::parse(*text, nullptr, false)));
  }

  auto name = split_command_name(command);
  if (!name) return resolve(InvokeResult::failure(name.error()));
  Plugin* plugin = ep.find_plugin ? ep.find_plugin(name->plugin) : nullptr;
  if (!plugin) return resolve(InvokeResult::failure("plugin " + name->plugin + " not found"));
  const Command* run = plugin->command(name->command);
  if (!run) return resolve(InvokeResult::failure("Command " + name->command + " not found"));

  // The Access that the check returned travels with the call, so the command can see what it was
  // granted.
  Invocation call{name->plugin, name->command, std::move(body), std::move(headers), std::move(*access)};
  // This covers what the command throws before it returns. Work that it finishes later has to
  // report its own failure through resolve.
  try {
    (*run)(std::move(call), resolve);
  } catch (const std::exception& e) {
    resolve(InvokeResult::failure(e.what()));
  }
}

}  // namespace

Result<RequestHead> parse_head(const http::Request& request) {
  RequestHead out;

  std::string_view uri = request.uri;
  uri = uri.substr(0, uri.find_first_of("?#"));
  auto scheme_end = uri.find("://");
  std::string_view path;
  if (scheme_end != std::string_view::npos) {
    auto slash = uri.find('/', scheme_end + 3);
    if (slash != std::string_view::npos) path = uri.substr(slash + 1);
  }
  out.command = percent_decode(path);
  if (out.command.empty()) return make_error("missing command name in the request address");

  // Without the header, content_type keeps the value RequestHead starts with, and the check below
  // applies to that value too.
  if (auto type_header = http::header(request.headers, "Content-Type")) {
    auto parsed = media_type(*type_header);
    if (!parsed) return make_error("unknown content type");
    out.content_type = *parsed;
  }
  if (out.content_type != "application/octet-stream" && out.content_type != "application/json") {
    return make_error("content type " + out.content_type + " is not supported (only application/json and "
                      "application/octet-stream)");
  }

  auto key = required(request.headers, contract::kInvokeKeyHeader);
  if (!key) return Error{key.error()};
  out.invoke_key = *key;

  auto origin = required(request.headers, "Origin");
  if (!origin) return Error{origin.error()};
  if (!parses_as_url(*origin)) return make_error("invalid header Origin: not a URL");
  out.origin = *origin;

  auto callback = required_id(request.headers, contract::kCallbackHeader);
  if (!callback) return Error{callback.error()};
  out.callback = *callback;
  auto error = required_id(request.headers, contract::kErrorHeader);
  if (!error) return Error{error.error()};
  out.error = *error;
  return out;
}

Result<InvokeBody> parse_body(const RequestHead& head, const http::Bytes& body) {
  // Binary bodies are passed on before any JSON rule applies, so an empty one stays an empty byte
  // body.
  if (head.content_type == "application/octet-stream") return InvokeBody(body);
  // A command without arguments may be called with no body at all and then sees an empty object.
  if (body.empty()) return InvokeBody(json::object());
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return make_error("the request body is not valid JSON");
  return InvokeBody(std::move(value));
}

// Differences are gathered in diff instead of ending the loop, whose length depends on the
// expected key alone. Unequal lengths set diff at the start: "abcd" given for "abc" fails although
// the loop never looks at the "d". An empty expected key matches nothing, not even an empty given
// one, so an endpoint without a key lets no call through.
bool same_key(std::string_view given, std::string_view expected) {
  // Every byte of the expected key is read whatever the given one holds.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0 && !expected.empty();
}

// The whole text must match, so a longer host that begins like ours, or an added port, is not
// local. Letter case and one trailing slash are forgiven. Only the given origin is lowered, so the
// contract's constants must themselves be lower-case.
bool is_local_origin(std::string_view origin) {
  for (std::string_view scheme : {contract::kPageScheme, contract::kIpcScheme}) {
    std::string local = std::string(scheme) + "://" + std::string(contract::kPageHost);
    if (lower(origin) == local || lower(origin) == local + "/") return true;
  }
  return false;
}

http::Response answer(const InvokeResult& result) {
  http::Response r;
  // The status is 200 for a failed command as well. The page learns the outcome from the response
  // status header, which script of another origin can read only because the line below exposes it.
  r.status = 200;
  add_cors(r);
  r.headers.emplace_back("Access-Control-Expose-Headers", std::string(contract::kResponseStatusHeader));
  r.headers.emplace_back(std::string(contract::kResponseStatusHeader), result.ok ? "ok" : "error");
  if (const auto* bytes = std::get_if<http::Bytes>(&result.value)) {
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = *bytes;
  } else {
    r.headers.emplace_back("Content-Type", "application/json");
    std::string text = dump(std::get<json>(result.value));
    r.body.assign(text.begin(), text.end());
  }
  return r;
}

ChannelStore::ChannelStore(Random random, Clock clock, Schedule schedule)
    : random_(std::move(random)), clock_(std::move(clock)), schedule_(std::move(schedule)) {
  // An empty random source or clock is replaced here. An empty schedule stays empty: put then sets
  // no timer, and expired messages go at the next put, take or drop_expired.
  if (!random_) random_ = [](std::span<std::uint8_t> out) { return platform::current().random_bytes(out); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The caller must hold the mutex. A message whose expiry equals now is already gone.
void ChannelStore::State::drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(messages, [now](const auto& m) { return m.second.expires <= now; });
}

Result<std::string> ChannelStore::put(std::string text) {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    auto now = clock_();
    state_->drop_expired(now);
    // Draws again if the id is in use, because the assignment after the loop would overwrite a
    // message that still waits. Sixteen bytes give 32 hex digits, the high half of each byte
    // first: 0xA5 becomes "a5".
    do {
      std::array<std::uint8_t, 16> raw{};
      // Without random bytes nothing is stored, and the caller still has to deliver its message
      // another way, as Channel::send does.
      if (auto drawn = random_(raw); !drawn) return Error{drawn.error()};
      static constexpr char kHex[] = "0123456789abcdef";
      id.clear();
      for (std::uint8_t b : raw) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
      }
    } while (state_->messages.contains(id));
    state_->messages[id] = Entry{std::move(text), now + kLifetime};
  }
  // Runs after the lock is released, so a schedule that calls its function at once does not block
  // on the mutex. The function holds a weak pointer and its own copy of the clock, so it neither
  // keeps the store alive nor touches it once it is gone.
  if (schedule_) {
    std::weak_ptr<State> weak = state_;
    Clock clock = clock_;
    schedule_(std::chrono::duration_cast<std::chrono::milliseconds>(kLifetime), [weak, clock] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->drop_expired(clock());
      }
    });
  }
  return id;
}

std::optional<std::string> ChannelStore::take(std::string_view id) {
  std::lock_guard lock(state_->mutex);
  // Expiry is applied before the lookup, so an overdue message is not handed out even if its timer
  // has yet to run.
  state_->drop_expired(clock_());
  auto it = state_->messages.find(id);
  if (it == state_->messages.end()) return std::nullopt;
  // The text is moved out first because erase destroys the entry.
  std::string text = std::move(it->second.json);
  state_->messages.erase(it);
  return text;
}

void ChannelStore::drop_expired() {
  std::lock_guard lock(state_->mutex);
  state_->drop_expired(clock_());
}

std::size_t ChannelStore::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages.size();
}

// Decides from method, address and headers, without looking at the body. The order matters: a
// browser's preflight carries only the names of the page's custom headers, not their values, so it
// is answered before parse_head would refuse it. A wrong key gets silence, while a malformed head
// or refused access gets an answer.
http::Admission admit(const Endpoint& ep, const http::Request& request) {
  if (request.method == "OPTIONS") {
    http::Response r;
    add_cors(r);
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return http::Admission::answer_now(std::move(r));
  }
  if (request.method != "POST") return http::Admission::answer_now(text_answer(405, "only POST and OPTIONS are allowed"));
  auto head = parse_head(request);
  if (!head) return http::Admission::answer_now(text_answer(500, head.error()));
  if (!same_key(head->invoke_key, ep.invoke_key)) {
    warn_wrong_key(ep);
    return http::Admission::dropped();
  }
  auto access = authorize(ep, head->command, caller_of(request, *head));
  // Takes the same form as a failure from run_call, so the page sees a failed command and not a
  // transport error.
  if (!access) return http::Admission::answer_now(answer(InvokeResult::failure(access.error())));
  return http::Admission::read();
}

void handle(const Endpoint& ep, http::Request request, http::Reply reply) {
  // The same checks as before the body was read, so a request handed over
  // whole (the probe, the tests) passes them too.
  http::Admission admission = admit(ep, request);
  if (admission.kind == http::Admission::Kind::drop) return;
  if (admission.kind == http::Admission::Kind::answer) return reply(std::move(admission.response));
  if (request.body.size() > kMaxBodyBytes) return reply(http::body_too_large(kMaxBodyBytes));
  // Used below without a check: admit has parsed the same request and would have answered had it
  // failed.
  auto head = parse_head(request);
  auto body = parse_body(*head, request.body);
  if (!body) return reply(text_answer(500, body.error()));
  request.body = {};
  Caller caller = caller_of(request, *head);
  // Commands read their own headers ("path", "options"); the key is not theirs.
  std::erase_if(request.headers, [](const auto& h) {
    return lower(h.first) == lower(contract::kInvokeKeyHeader);
  });
  // Copied out of ep because a command may resolve after this function has returned, and on
  // another thread. The response is built wherever that happens; only the sending goes through
  // to_main.
  auto to_main = ep.to_main;
  run_call(ep, head->command, std::move(*body), std::move(request.headers), caller,
           [to_main, reply = std::move(reply)](InvokeResult result) {
             // std::function needs a copyable callable, and through the shared pointer a copy of
             // send does not copy the body. send moves the response out, so it is good for one
             // run.
             auto response = std::make_shared<http::Response>(answer(result));
             auto send = [reply, response] { reply(std::move(*response)); };
             if (to_main) to_main(send);
             else send();
           });
}

http::AsyncEndpoint scheme_endpoint(App& app) {
  // Both functions share this Endpoint and keep it alive. It refers to app, which must therefore
  // outlive the registered scheme.
  auto endpoint = std::make_shared<Endpoint>(endpoint_for(app));
  http::AsyncEndpoint out;
  out.admit = [endpoint](const http::Request& head) { return admit(*endpoint, head); };
  out.handle = [endpoint](http::Request request, http::Reply reply) {
    handle(*endpoint, std::move(request), std::move(reply));
  };
  out.body_limit = kMaxBodyBytes;
  return out;
}

// For id 7 and the value {"a":1} the script ends in .runCallback(7, {"a":1});
std::string callback_script(std::uint32_t id, const json& value) {
  return "window." + std::string(contract::kBridgeGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         script_value(value) + ");";
}

// Until the key and both callback ids are known there is nobody to tell, so those failures return
// silently. From then on a problem is reported by running the error callback.
void handle_message(const Endpoint& ep, const std::string& text, const std::string& window,
                    std::function<void(std::string)> run_script) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;  // not ours to answer: there is no callback to run
  // contains is asked first because operator[] on a json that is not const would insert the
  // missing member.
  const auto* key = message.contains(contract::kInvokeKeyMember) ? &message[std::string(contract::kInvokeKeyMember)] : nullptr;
  if (!key || !key->is_string() || !same_key(key->get_ref<const std::string&>(), ep.invoke_key)) {
    warn_wrong_key(ep);
    return;
  }
  auto id_of = [&](const char* member) -> std::optional<std::uint32_t> {
    const auto it = message.find(member);
    // The parser stores 7 as unsigned, -1 as signed and 7.0 as a float, so this test lets only
    // whole numbers from zero up through.
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto callback = id_of("callback");
  auto error = id_of("error");
  if (!callback || !error) return;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    run_script(callback_script(*error, "missing command name in the message"));
    return;
  }

  http::Headers headers;
  if (auto options = message.find("options"); options != message.end() && options->is_object()) {
    if (auto h = options->find("headers"); h != options->end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        // A value that is not a string is kept as its JSON text: 5 becomes "5" and true becomes
        // "true".
        headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
  }
  // A missing or null payload becomes an empty object, matching what parse_body makes of an empty
  // body.
  json payload = message.value("payload", json::object());
  if (payload.is_null()) payload = json::object();

  // The page's script message handler only exists in our own page.
  Caller caller{window, window, true, std::string(contract::kPageOrigin)};
  auto to_main = ep.to_main;
  run_call(ep, cmd->get<std::string>(), std::move(payload), std::move(headers), caller,
           [to_main, run_script, callback = *callback, error = *error](InvokeResult result) {
             // The choice of callback tells the page success from failure here, as the response
             // status header does on the other transport.
             std::uint32_t id = result.ok ? callback : error;
             std::string script;
             if (const auto* bytes = std::get_if<http::Bytes>(&result.value)) {
               // Bytes have no JSON form in callback_script, so their script is put together here
               // around an ArrayBuffer expression.
               script = "window." + std::string(contract::kBridgeGlobal) + ".runCallback(" + std::to_string(id) +
                        ", " + bytes_script(*bytes) + ");";
             } else {
               script = callback_script(id, std::get<json>(result.value));
             }
             auto send = [run_script, script = std::move(script)] { run_script(script); };
             if (to_main) to_main(send);
             else send();
           });
}

// Accepts the channel prefix followed by a decimal id and gives null for anything else, which
// callers must check. The prefix alone fails too, since decimal_id refuses empty text.
std::shared_ptr<Channel> Channel::from_argument(const json& argument, std::function<void(std::string)> run_script,
                                                std::shared_ptr<ChannelStore> store) {
  if (!argument.is_string()) return nullptr;
  const auto& text = argument.get_ref<const std::string&>();
  if (!text.starts_with(contract::kChannelPrefix)) return nullptr;
  auto id = decimal_id(std::string_view(text).substr(contract::kChannelPrefix.size()));
  if (!id) return nullptr;
  return std::shared_ptr<Channel>(new Channel(*id, std::move(run_script), std::move(store)));
}

std::shared_ptr<Channel> Channel::for_app(App& app, const json& argument) {
  // A plain pointer, captured by the script runner, so app must outlive the channel and any script
  // still posted. Posting to the main thread lets a command send from a thread of its own.
  App* target = &app;
  return from_argument(argument, [target](std::string script) {
    post_to_main([target, script = std::move(script)]() mutable { target->eval_script("main", std::move(script)); });
  }, app_channel_store());
}

std::shared_ptr<ChannelStore> app_channel_store() {
  // One store serves the whole process: for_app puts messages in and endpoint_for's Endpoint takes
  // them out, so both must see the same object. The empty random source and clock select the
  // constructor's defaults.
  static const auto store = std::make_shared<ChannelStore>(
      ChannelStore::Random{}, ChannelStore::Clock{}, [](std::chrono::milliseconds delay, std::function<void()> drop) {
        // Timers may be added to the main loop from any thread.
        auto* fn = new std::function<void()>(std::move(drop));
        // The timer fires once. The destroy function deletes fn after that run, or when the source
        // is removed before it fires.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
              (*static_cast<std::function<void()>*>(data))();
              return G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      });
  return store;
}

void Channel::send(const json& message) {
  // Held across run_ as well, so scripts are handed over in index order even with senders on
  // several threads. The page may still receive a large message after later small ones, because it
  // has to fetch it first; the index keeps the true order.
  std::lock_guard lock(mutex_);
  std::uint32_t index = next_index_++;
  json packet = {{"index", index}, {"message", message}};
  // The size is taken with the index wrapper around the message: 8191 bytes still go inline, 8192
  // go through the store if there is one.
  std::string text = dump(packet);
  // Small messages ride inside one script; large ones are fetched by the page.
  if (text.size() < 8192 || !store_) {
    run_(callback_script(id_, packet));
    return;
  }
  // Only the bare message is stored; the script below puts the index back around it.
  auto fetch_id = store_->put(dump(message));
  if (!fetch_id) {
    run_(callback_script(id_, packet));  // without an id it still arrives, inside the script
    return;
  }
  std::string global = "window." + std::string(contract::kBridgeGlobal);
  json headers = {{std::string(contract::kChannelMessageHeader), *fetch_id}};
  // The page calls the fetch command with the id as a header, which leads through run_call to
  // ChannelStore::take, and then hands the result to the callback in the same index and message
  // form as an inline packet.
  run_(global + ".invoke(" + script_value(std::string(kChannelFetchCommand)) + ", {}, {headers: " +
       script_value(headers) + "}).then((m) => " + global + ".runCallback(" + std::to_string(id_) +
       ", {index: " + std::to_string(index) + ", message: m}));");
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  // next_index_ is used without being advanced. After messages 0, 1 and 2 the end packet carries
  // 3, the number of messages sent, which shows whether one is still being fetched.
  run_(callback_script(id_, json{{"end", true}, {"index", next_index_}}));
}

// The access and find_plugin functions hold app by reference, so the Endpoint must not be used
// after app is gone. The key is read once, here.
Endpoint endpoint_for(App& app) {
  Endpoint ep;
  ep.invoke_key = app.invoke_key();
  ep.access = [&app](std::string_view command, const Caller& caller) {
    return app.context().permissions.check(command, caller);
  };
  ep.find_plugin = [&app](std::string_view name) { return app.plugins().find(name); };
  ep.to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
  ep.warn = [](std::string_view line) {
    // A string_view need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
  ep.channels = app_channel_store();
  return ep;
}

std::string bridge_user_script(std::string_view invoke_key) {
  // The bridge script has to be a function expression: it is wrapped in parentheses and called on
  // the spot with the contract and the key. script_value quotes and escapes the key, so no
  // character in it can end the string early.
  return "(" + std::string(contract::kBridgeScript) + ")(" + std::string(contract::kContractJson) + ", " +
         script_value(std::string(invoke_key)) + ");";
}

}  // namespace qavo::ipc
