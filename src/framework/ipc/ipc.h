// The IPC endpoint: answers the page's command requests on the IPC scheme
// (ipc.cpp) and over the script message channel (ipc_message.cpp).
// A plain function from a request to an answer, with everything it consults
// (invoke key, access check, plug-ins, the way back to the main thread)
// injected, so the rules are tested without a window:
//
//   OPTIONS -> 200; other methods than POST -> 405; a malformed request -> 500
//   with the text; a wrong invoke key -> one stderr line and no answer at all;
//   then origin, access check, dispatch, and the command's own answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/http.h"
#include "framework/ipc_contract.h"
#include "framework/ipc/ipc_channel.h"
#include "framework/ipc/ipc_request.h"
#include "framework/ipc/ipc_script.h"
#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo {
class App;
}

namespace qavo::ipc {

// The largest request body the endpoint reads: many times the largest real
// write (the list of 5,000 accounts is about 4 MB). A longer body is refused
// with status 413 before it is read whole. The page bridge refuses one before
// sending it: the engine hands the host a request's whole body at once, so
// only the page can keep a longer one out of the host's memory. A message
// over the script message channel is bounded by the same number of bytes.
inline constexpr std::size_t kMaxBodyBytes = ipc_contract::kMaxBodyBytes;

// The wire form of a command's answer.
http::Response answer(const InvokeResult& result);

// How many lines about wrong invoke keys are written in each minute; the rest
// are counted and the count goes with the next line. Without a bound, a page
// sending such requests in a loop would have the main thread write to an
// error stream that nobody may be reading, until it blocks there.
inline constexpr int kWrongKeyLinesPerMinute = 10;

struct WrongKeyLines {
  std::chrono::steady_clock::time_point window_start{};
  bool started = false;
  int written = 0;
  std::uint64_t held_back = 0;
};

struct Endpoint {
  std::string invoke_key;
  // The access check (the permission set's check in the program).
  std::function<Result<Access>(std::string_view command, const Caller& caller)> access;
  // Plug-ins and services by name (the app's registry in the program).
  std::function<Plugin*(std::string_view name)> find_plugin;
  // Brings a command's answer to the thread that replies (post_to_main).
  std::function<void(std::function<void()>)> to_main;
  // Where the line about a wrong invoke key goes (stderr), at most
  // kWrongKeyLinesPerMinute times a minute by `clock`.
  std::function<void(std::string_view line)> warn;
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  std::shared_ptr<WrongKeyLines> wrong_key_lines = std::make_shared<WrongKeyLines>();
  std::shared_ptr<ChannelStore> channels = std::make_shared<ChannelStore>();
};

// A request's head, before any of its body is read: OPTIONS, other methods,
// a malformed head, a wrong invoke key (dropped) and a command the access
// check refuses are decided here; everything else has its body read.
http::Admission admit(const Endpoint& endpoint, const http::Request& head);

// One whole request on the IPC scheme (the head is admitted again); `reply`
// is called once through `to_main` (or at once for the early answers), or
// never for a wrong invoke key.
void handle(const Endpoint& endpoint, http::Request request, http::Reply reply);

// One call sent over the script message channel (the fallback after a failed
// fetch): the same checks; the answer runs the call's callback in the page.
// `run_script` evaluates a script in the calling window's page.
void handle_message(const Endpoint& endpoint, const std::string& json, const std::string& window,
                    std::function<void(std::string script)> run_script);

// The endpoint wired to a running app: its key, permission set, plug-ins,
// post_to_main, stderr and the app's channel store.
Endpoint endpoint_for(App& app);

// The IPC scheme's handler for a running app: heads admitted before their
// bodies are read, bodies bounded by kMaxBodyBytes.
http::AsyncEndpoint scheme_endpoint(App& app);

}  // namespace qavo::ipc
