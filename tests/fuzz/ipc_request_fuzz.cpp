// The IPC endpoint over requests from the page, and over messages on the
// script channel. An input is a request as text:
//
//   METHOD \n URI \n WINDOW \n (Name: value \n)* \n BODY
//
// or "MESSAGE[ WINDOW]\n" followed by the message's JSON. "$KEY" anywhere stands for the
// run's invoke key, so inputs reach past the key check.
//
// What must always hold: each request gets exactly one answer or, for a wrong
// key, none and one warning; every answer carries
// "Access-Control-Allow-Origin: *"; a command runs only for a POST from the
// local origin with the right key, from a window its grant names, and a
// refused request runs nothing; a command that is not granted never runs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc/ipc.h"
#include "framework/ipc_contract.h"
#include "fuzz_check.h"

namespace {

using namespace qavo;
using nlohmann::json;

const std::string kKey = "0123456789abcdefghij";

std::string with_key(std::string text) {
  for (std::size_t at = text.find("$KEY"); at != std::string::npos; at = text.find("$KEY", at + kKey.size())) {
    text.replace(at, 4, kKey);
  }
  return text;
}

// The one plug-in: "write" stands for any command that changes something.
class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin() {
    add_command("write", [this](Invocation, Resolve resolve) {
      ++writes;
      resolve(InvokeResult::success(json::object()));
    });
    add_command("hidden", [this](Invocation, Resolve resolve) {
      ++hidden_runs;
      resolve(InvokeResult::success(json::object()));
    });
  }
  std::string_view name() const override { return "probe"; }
  int writes = 0;
  int hidden_runs = 0;
};

struct Harness {
  Harness() {
    CommandGrant main_only;
    main_only.windows = {"main"};
    permissions.allowed["plugin:probe|write"] = {main_only};  // "hidden" has no grant
    endpoint.invoke_key = kKey;
    endpoint.access = [this](std::string_view c, const Caller& who) { return permissions.check(c, who); };
    endpoint.find_plugin = [this](std::string_view n) -> Plugin* { return n == "probe" ? &plugin : nullptr; };
    endpoint.to_main = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    endpoint.warn = [this](std::string_view) { ++warnings; };
  }
  void run_posted() {
    for (std::size_t i = 0; i < posted.size(); ++i) posted[i]();
    posted.clear();
  }

  PermissionSet permissions;
  RecordingPlugin plugin;
  ipc::Endpoint endpoint;
  std::vector<std::function<void()>> posted;
  int warnings = 0;
};

// The parts of a request, as text.
bool split_request(std::string_view text, http::Request& request) {
  auto line = [&](std::string& out) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    out = with_key(std::string(text.substr(0, end)));
    text.remove_prefix(end + 1);
    return true;
  };
  if (!line(request.method) || !line(request.uri) || !line(request.window)) return false;
  std::string header;
  while (line(header) && !header.empty()) {
    std::size_t colon = header.find(':');
    if (colon == std::string::npos) {
      request.headers.emplace_back(header, "");
    } else {
      std::size_t value = header.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(header.substr(0, colon), value == std::string::npos ? "" : header.substr(value));
    }
  }
  request.body.assign(text.begin(), text.end());
  return true;
}

void check_request(Harness& h, http::Request request) {
  const bool post = request.method == "POST";
  const bool right_key = http::header(request.headers, ipc_contract::kInvokeKeyHeader) == kKey;
  const auto origin = http::header(request.headers, "Origin");
  const bool local = origin && ipc::is_local_origin(*origin);
  const bool main_window = request.window == "main";

  std::vector<http::Response> answers;
  ipc::handle(h.endpoint, std::move(request), [&](http::Response r) { answers.push_back(std::move(r)); });
  h.run_posted();

  QAVO_FUZZ_CHECK((answers.size() == 1 && h.warnings == 0) || (answers.empty() && h.warnings == 1),
                  "one answer, or none and one warning");
  for (const auto& answer : answers) {
    QAVO_FUZZ_CHECK(http::header(answer.headers, "Access-Control-Allow-Origin") == "*",
                    "every answer carries Access-Control-Allow-Origin: *");
  }
  QAVO_FUZZ_CHECK(h.plugin.hidden_runs == 0, "a command without a grant never runs");
  if (h.plugin.writes > 0) {
    QAVO_FUZZ_CHECK(h.plugin.writes == 1, "a request runs its command at most once");
    QAVO_FUZZ_CHECK(post && right_key && local && main_window,
                    "a command runs only for a POST from the local origin, with the key, from a granted window");
    QAVO_FUZZ_CHECK(answers.size() == 1 && answers[0].status == 200, "a command that ran is answered with 200");
  }
  if (h.warnings > 0) QAVO_FUZZ_CHECK(!right_key || !post, "the right key is never dropped as a wrong one");
}

void check_message(Harness& h, std::string text, const std::string& window) {
  json parsed = json::parse(text, nullptr, false);
  const bool right_key = parsed.is_object() && parsed.value(ipc_contract::kInvokeKeyMember, json()) == kKey;
  int scripts = 0;
  ipc::handle_message(h.endpoint, text, window, [&](std::string) { ++scripts; });
  h.run_posted();
  QAVO_FUZZ_CHECK(scripts <= 1, "a message is answered at most once");
  QAVO_FUZZ_CHECK(h.plugin.hidden_runs == 0, "a command without a grant never runs");
  if (h.plugin.writes > 0) {
    QAVO_FUZZ_CHECK(right_key && window == "main", "a message runs a command only with the key, from a granted window");
    QAVO_FUZZ_CHECK(scripts == 1, "a command that ran is answered");
  }
  if (!right_key) QAVO_FUZZ_CHECK(scripts == 0, "a message without the key gets no answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Harness h;
  // "MESSAGE[ WINDOW]\n": a message from that window (default "main").
  if (text.substr(0, 7) == "MESSAGE") {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    std::string window = end > 8 && text[7] == ' ' ? std::string(text.substr(8, end - 8)) : "main";
    check_message(h, with_key(std::string(text.substr(end + 1))), window);
    return 0;
  }
  http::Request request;
  if (!split_request(text, request)) return 0;
  check_request(h, std::move(request));
  return 0;
}
