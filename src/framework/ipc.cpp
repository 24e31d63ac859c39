#include "framework/ipc.h"

#include <atomic>
#include <charconv>
#include <cstdio>

#include "framework/app.h"
#include "framework/ipc_contract.h"
#include "framework/uri_text.h"
#include "framework/worker_pool.h"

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
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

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
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON value as page script text: ASCII only, so no character can end the
// script early.
std::string script_value(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string bytes_script(const http::Bytes& bytes) {
  std::string out = "new Uint8Array([";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]).buffer";
}

void warn_wrong_key(const Endpoint& ep) {
  if (ep.warn) ep.warn("IPC: dropped a request carrying a wrong invoke key");
}

// The checks after the key and the dispatch, shared by both transports.
void run_call(const Endpoint& ep, const std::string& command, InvokeBody body, http::Headers headers,
              const Caller& caller, std::function<void(InvokeResult)> finish) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  Resolve resolve = [finish = std::move(finish), once](InvokeResult result) {
    if (once->exchange(true)) return;
    finish(std::move(result));
  };

  if (command == kChannelFetchCommand) {
    if (!caller.local_origin) return resolve(InvokeResult::failure("Command " + command + " not allowed by ACL"));
    auto id = http::header(headers, contract::kChannelMessageHeader);
    auto text = id && ep.channels ? ep.channels->take(*id) : std::nullopt;
    if (!text) return resolve(InvokeResult::failure("channel message not found"));
    return resolve(InvokeResult::success(json::parse(*text, nullptr, false)));
  }

  auto access = ep.access ? ep.access(command, caller) : Result<Access>(make_error("Command " + command + " not allowed by ACL"));
  if (!access) return resolve(InvokeResult::failure(access.error()));
  auto name = split_command_name(command);
  if (!name) return resolve(InvokeResult::failure(name.error()));
  Plugin* plugin = ep.find_plugin ? ep.find_plugin(name->plugin) : nullptr;
  if (!plugin) return resolve(InvokeResult::failure("plugin " + name->plugin + " not found"));
  const Command* run = plugin->command(name->command);
  if (!run) return resolve(InvokeResult::failure("Command " + name->command + " not found"));

  Invocation call{name->plugin, name->command, std::move(body), std::move(headers), std::move(*access)};
  try {
    (*run)(std::move(call), resolve);
  } catch (const std::exception& e) {
    resolve(InvokeResult::failure(e.what()));
  }
}

}  // namespace

Result<ParsedRequest> parse_request(const http::Request& request) {
  ParsedRequest out;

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

  auto type_header = http::header(request.headers, "Content-Type");
  std::string type = "application/octet-stream";
  if (type_header) {
    auto parsed = media_type(*type_header);
    if (!parsed) return make_error("unknown content type");
    type = *parsed;
  }
  if (type == "application/octet-stream") {
    out.body = request.body;
  } else if (type == "application/json") {
    if (request.body.empty()) {
      out.body = json::object();
    } else {
      json value = json::parse(request.body.begin(), request.body.end(), nullptr, false);
      if (value.is_discarded()) return make_error("the request body is not valid JSON");
      out.body = std::move(value);
    }
  } else {
    return make_error("content type " + type + " is not supported (only application/json and "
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

bool same_key(std::string_view given, std::string_view expected) {
  // Every byte of the expected key is read whatever the given one holds.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0 && !expected.empty();
}

bool is_local_origin(std::string_view origin) {
  for (std::string_view scheme : {contract::kPageScheme, contract::kIpcScheme}) {
    std::string local = std::string(scheme) + "://" + std::string(contract::kPageHost);
    if (lower(origin) == local || lower(origin) == local + "/") return true;
  }
  return false;
}

http::Response answer(const InvokeResult& result) {
  http::Response r;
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

std::string ChannelStore::put(std::string text) {
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(++next_);
  messages_[id] = std::move(text);
  return id;
}

std::optional<std::string> ChannelStore::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = messages_.find(id);
  if (it == messages_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  messages_.erase(it);
  return text;
}

void handle(const Endpoint& ep, http::Request request, http::Reply reply) {
  if (request.method == "OPTIONS") {
    http::Response r;
    add_cors(r);
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    reply(std::move(r));
    return;
  }
  if (request.method != "POST") {
    reply(text_answer(405, "only POST and OPTIONS are allowed"));
    return;
  }
  auto parsed = parse_request(request);
  if (!parsed) {
    reply(text_answer(500, parsed.error()));
    return;
  }
  if (!same_key(parsed->invoke_key, ep.invoke_key)) {
    warn_wrong_key(ep);
    return;
  }
  Caller caller{request.window, request.window, is_local_origin(parsed->origin), parsed->origin};
  // Commands read their own headers ("path", "options"); the key is not theirs.
  std::erase_if(request.headers, [](const auto& h) {
    return lower(h.first) == lower(contract::kInvokeKeyHeader);
  });
  auto to_main = ep.to_main;
  run_call(ep, parsed->command, std::move(parsed->body), std::move(request.headers), caller,
           [to_main, reply = std::move(reply)](InvokeResult result) {
             auto response = std::make_shared<http::Response>(answer(result));
             auto send = [reply, response] { reply(std::move(*response)); };
             if (to_main) to_main(send);
             else send();
           });
}

std::string callback_script(std::uint32_t id, const json& value) {
  return "window." + std::string(contract::kBridgeGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         script_value(value) + ");";
}

void handle_message(const Endpoint& ep, const std::string& text, const std::string& window,
                    std::function<void(std::string)> run_script) {
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;  // not ours to answer: there is no callback to run
  const auto* key = message.contains(contract::kInvokeKeyMember) ? &message[std::string(contract::kInvokeKeyMember)] : nullptr;
  if (!key || !key->is_string() || !same_key(key->get_ref<const std::string&>(), ep.invoke_key)) {
    warn_wrong_key(ep);
    return;
  }
  auto id_of = [&](const char* member) -> std::optional<std::uint32_t> {
    const auto it = message.find(member);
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
        headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
  }
  json payload = message.value("payload", json::object());
  if (payload.is_null()) payload = json::object();

  // The page's script message handler only exists in our own page.
  Caller caller{window, window, true, std::string(contract::kPageOrigin)};
  auto to_main = ep.to_main;
  run_call(ep, cmd->get<std::string>(), std::move(payload), std::move(headers), caller,
           [to_main, run_script, callback = *callback, error = *error](InvokeResult result) {
             std::uint32_t id = result.ok ? callback : error;
             std::string script;
             if (const auto* bytes = std::get_if<http::Bytes>(&result.value)) {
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
  App* target = &app;
  return from_argument(argument, [target](std::string script) {
    post_to_main([target, script = std::move(script)]() mutable { target->eval_script("main", std::move(script)); });
  }, app_channel_store());
}

std::shared_ptr<ChannelStore> app_channel_store() {
  static const auto store = std::make_shared<ChannelStore>();
  return store;
}

void Channel::send(const json& message) {
  std::lock_guard lock(mutex_);
  std::uint32_t index = next_index_++;
  json packet = {{"index", index}, {"message", message}};
  std::string text = dump(packet);
  // Small messages ride inside one script; large ones are fetched by the page.
  if (text.size() < 8192 || !store_) {
    run_(callback_script(id_, packet));
    return;
  }
  std::string fetch_id = store_->put(dump(message));
  std::string global = "window." + std::string(contract::kBridgeGlobal);
  json headers = {{std::string(contract::kChannelMessageHeader), fetch_id}};
  run_(global + ".invoke(" + script_value(std::string(kChannelFetchCommand)) + ", {}, {headers: " +
       script_value(headers) + "}).then((m) => " + global + ".runCallback(" + std::to_string(id_) +
       ", {index: " + std::to_string(index) + ", message: m}));");
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  run_(callback_script(id_, json{{"end", true}, {"index", next_index_}}));
}

Endpoint endpoint_for(App& app) {
  Endpoint ep;
  ep.invoke_key = app.invoke_key();
  ep.access = [&app](std::string_view command, const Caller& caller) {
    return app.context().permissions.check(command, caller);
  };
  ep.find_plugin = [&app](std::string_view name) { return app.plugins().find(name); };
  ep.to_main = [](std::function<void()> fn) { post_to_main(std::move(fn)); };
  ep.warn = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  };
  ep.channels = app_channel_store();
  return ep;
}

std::string bridge_user_script(std::string_view invoke_key) {
  return "(" + std::string(contract::kBridgeScript) + ")(" + std::string(contract::kContractJson) + ", " +
         script_value(std::string(invoke_key)) + ");";
}

}  // namespace qavo::ipc
