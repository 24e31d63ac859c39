// The IPC endpoint: answers the page's command requests on the IPC scheme.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/acl.h"
#include "framework/http.h"
#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo {
class App;
}

namespace qavo::ipc {

// The largest request body the endpoint reads: many times the largest real
// write (the list of 5,000 accounts is about 4 MB). A longer body is refused
// with status 413 before it is read whole.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// What a request's address and headers say, checked before its body is read.
struct RequestHead {
  std::string command;        // "plugin:fs|write_text_file"
  std::string content_type = "application/octet-stream";  // application/json or application/octet-stream
  std::string invoke_key;
  std::string origin;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
};

Result<RequestHead> parse_head(const http::Request& request);
// The arguments by the content type: raw bytes, or JSON (an empty JSON body is {}).
Result<InvokeBody> parse_body(const RequestHead& head, const http::Bytes& body);

// Equal keys, in time that depends only on the expected key's length.
bool same_key(std::string_view given, std::string_view expected);

// Whether an Origin is one of the program's own schemes on the local host.
bool is_local_origin(std::string_view origin);

// The wire form of a command's answer.
http::Response answer(const InvokeResult& result);

// Large channel messages wait here until the page fetches them, under ids
// drawn from the system random source, so no other page can guess one. A
// message is dropped once fetched, or once it has waited kLifetime.
class ChannelStore {
 public:
  static constexpr std::chrono::seconds kLifetime{30};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Random = std::function<Result<void>(std::span<std::uint8_t>)>;
  // Runs `drop` after `delay` (a timer of the main loop in the program).
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> drop)>;

  // Defaults: the platform's random source, the steady clock, no timer
  // (expired messages then go at the next put or take).
  explicit ChannelStore(Random random = {}, Clock clock = {}, Schedule schedule = {});

  // The id to fetch it by; fails only when the random source does.
  Result<std::string> put(std::string json);
  std::optional<std::string> take(std::string_view id);
  void drop_expired();
  std::size_t size() const;

 private:
  struct Entry {
    std::string json;
    std::chrono::steady_clock::time_point expires;
  };
  struct State {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> messages;
    void drop_expired(std::chrono::steady_clock::time_point now);
  };
  Random random_;
  Clock clock_;
  Schedule schedule_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The store the app's endpoint and its channels share (one per process).
std::shared_ptr<ChannelStore> app_channel_store();

struct Endpoint {
  std::string invoke_key;
  // The access check (the permission set's check in the program).
  std::function<Result<Access>(std::string_view command, const Caller& caller)> access;
  // Plug-ins and services by name (the app's registry in the program).
  std::function<Plugin*(std::string_view name)> find_plugin;
  // Brings a command's answer to the thread that replies (post_to_main).
  std::function<void(std::function<void()>)> to_main;
  // Where the one line about a wrong invoke key goes (stderr).
  std::function<void(std::string_view line)> warn;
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

// The script that runs callback `id` in the page with a JSON value.
std::string callback_script(std::uint32_t id, const nlohmann::json& value);

// The page-side channel a command received as an argument
// ("<channel prefix><id>"). Messages are numbered from 0 in send order.
class Channel {
 public:
  // Nothing when `argument` is not a channel reference.
  static std::shared_ptr<Channel> from_argument(const nlohmann::json& argument,
                                                std::function<void(std::string script)> run_script,
                                                std::shared_ptr<ChannelStore> store);
  // A channel to the page of window "main" of a running app: messages are
  // posted to the main thread and share the app endpoint's store.
  static std::shared_ptr<Channel> for_app(App& app, const nlohmann::json& argument);
  std::uint32_t id() const { return id_; }
  void send(const nlohmann::json& message);
  void close();  // tells the page that no message follows

 private:
  Channel(std::uint32_t id, std::function<void(std::string)> run, std::shared_ptr<ChannelStore> store)
      : id_(id), run_(std::move(run)), store_(std::move(store)) {}
  std::uint32_t id_;
  std::function<void(std::string)> run_;
  std::shared_ptr<ChannelStore> store_;
  std::mutex mutex_;
  std::uint32_t next_index_ = 0;
};

// The endpoint wired to a running app: its key, permission set, plug-ins,
// post_to_main, stderr and the app's channel store.
Endpoint endpoint_for(App& app);

// The IPC scheme's handler for a running app: heads admitted before their
// bodies are read, bodies bounded by kMaxBodyBytes.
http::AsyncEndpoint scheme_endpoint(App& app);

// The page bridge as the user script to inject, with the run's key inside.
std::string bridge_user_script(std::string_view invoke_key);

// The framework's own command that hands a large channel message to the page.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

}  // namespace qavo::ipc
