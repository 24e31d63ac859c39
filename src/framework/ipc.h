// The IPC endpoint: answers the page's command requests on the IPC scheme.
// A plain function from a request to an answer, with everything it consults
// (invoke key, access check, plug-ins, the way back to the main thread)
// injected, so the rules are tested without a window:
//
//   OPTIONS -> 200; other methods than POST -> 405; a malformed request -> 500
//   with the text; a wrong invoke key -> one stderr line and no answer at all;
//   then origin, access check, dispatch, and the command's own answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A request that passed parsing (before the key and access checks).
struct ParsedRequest {
  std::string command;        // "plugin:fs|write_text_file"
  InvokeBody body;            // raw bytes or JSON (an empty JSON body is {})
  std::string invoke_key;
  std::string origin;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
};

Result<ParsedRequest> parse_request(const http::Request& request);

// Equal keys, in time that depends only on the expected key's length.
bool same_key(std::string_view given, std::string_view expected);

// Whether an Origin is one of the program's own schemes on the local host.
bool is_local_origin(std::string_view origin);

// The wire form of a command's answer.
http::Response answer(const InvokeResult& result);

// Large channel messages wait here until the page fetches them.
class ChannelStore {
 public:
  std::string put(std::string json);  // returns the id to fetch it by
  std::optional<std::string> take(std::string_view id);

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::string, std::less<>> messages_;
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

// One request on the IPC scheme; `reply` is called once through `to_main`
// (or at once for the early answers), or never for a wrong invoke key.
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

// The page bridge as the user script to inject, with the run's key inside.
std::string bridge_user_script(std::string_view invoke_key);

// The framework's own command that hands a large channel message to the page.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

}  // namespace qavo::ipc
