// Event channels: the page-side channels commands receive as arguments, and
// the store where their large messages wait to be fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.h"

namespace qavo {
class App;
}

namespace qavo::ipc {

// The framework's own command that hands a large channel message to the page.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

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

}  // namespace qavo::ipc
