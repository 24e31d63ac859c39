/*
 * Delivers a command's numbered messages to a callback in the page by running scripts there. A
 * message whose packet is short travels inside the script; a longer one is put in the store under
 * a random id, and the script has the page invoke the fetch command with that id to collect it.
 * The store keeps its entries and their mutex in shared state, which a timer refers to weakly.
 * Each channel has its own mutex, which covers both the numbering and the handing over of scripts.
 */
#include "framework/ipc/ipc_channel.h"

#include <glib.h>

#include <array>

#include "framework/app.h"
#include "framework/ipc/ipc_request.h"
#include "framework/ipc/ipc_script.h"
#include "framework/ipc_contract.h"
#include "framework/worker_pool.h"
#include "platform/platform.h"

namespace qavo::ipc {

using nlohmann::json;
namespace contract = ipc_contract;

ChannelStore::ChannelStore(Random random, Clock clock, Schedule schedule)
    : random_(std::move(random)), clock_(std::move(clock)), schedule_(std::move(schedule)) {
  // An empty schedule_ is left empty, and put() then starts no timer.
  if (!random_) random_ = [](std::span<std::uint8_t> out) { return platform::current().random_bytes(out); };
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void ChannelStore::State::drop_expired(std::chrono::steady_clock::time_point now) {
  // The caller holds the mutex. The limit is inclusive: an entry stored at second 0 is gone for a
  // caller at second 30.
  std::erase_if(messages, [now](const auto& m) { return m.second.expires <= now; });
}

Result<std::string> ChannelStore::put(std::string text) {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    auto now = clock_();
    state_->drop_expired(now);
    // Draws again in the unlikely case that the id is in use, as storing under it would overwrite
    // a waiting message. A failing random source returns before anything is stored.
    do {
      std::array<std::uint8_t, 16> raw{};
      if (auto drawn = random_(raw); !drawn) return Error{drawn.error()};
      static constexpr char kHex[] = "0123456789abcdef";
      id.clear();
      for (std::uint8_t b : raw) {
        // High half first: the byte 0xA7 becomes "a7", so 16 bytes give 32 characters.
        id += kHex[b >> 4];
        id += kHex[b & 15];
      }
    } while (state_->messages.contains(id));
    state_->messages[id] = Entry{std::move(text), now + kLifetime};
  }
  // Done after the lock is released, since the scheduled function takes the same mutex. The weak
  // pointer lets the store go away before the timer fires.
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
  // Sweeping first means that a message past its time is not handed out, even when no timer has
  // run.
  state_->drop_expired(clock_());
  auto it = state_->messages.find(id);
  if (it == state_->messages.end()) return std::nullopt;
  // The text is moved out before erase destroys the entry; a second take of the same id finds
  // nothing.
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

std::shared_ptr<Channel> Channel::from_argument(const json& argument, std::function<void(std::string)> run_script,
                                                std::shared_ptr<ChannelStore> store) {
  if (!argument.is_string()) return nullptr;
  const auto& text = argument.get_ref<const std::string&>();
  if (!text.starts_with(contract::kChannelPrefix)) return nullptr;
  auto id = parse_decimal_id(std::string_view(text).substr(contract::kChannelPrefix.size()));
  if (!id) return nullptr;
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<Channel>(new Channel(*id, std::move(run_script), std::move(store)));
}

std::shared_ptr<Channel> Channel::for_app(App& app, const json& argument) {
  // Only the address is captured, so the app must outlive the scripts posted here.
  App* target = &app;
  return from_argument(argument, [target](std::string script) {
    post_to_main([target, script = std::move(script)]() mutable { target->eval_script("main", std::move(script)); });
  }, app_channel_store());
}

std::shared_ptr<ChannelStore> app_channel_store() {
  static const auto store = std::make_shared<ChannelStore>(
      ChannelStore::Random{}, ChannelStore::Clock{}, [](std::chrono::milliseconds delay, std::function<void()> drop) {
        // Timers may be added to the main loop from any thread.
        auto* fn = new std::function<void()>(std::move(drop));
        // GLib carries a single pointer, so the function lives on the heap and the destroy
        // callback deletes it when the source goes.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
              (*static_cast<std::function<void()>*>(data))();
              // Makes the timer fire once; returning G_SOURCE_CONTINUE would repeat it.
              return G_SOURCE_REMOVE;
            },
            fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      });
  return store;
}

void Channel::send(const json& message) {
  // Held until run_ returns, so concurrent senders hand over their scripts in index order. run_
  // must therefore not call back into this channel.
  std::lock_guard lock(mutex_);
  std::uint32_t index = next_index_++;
  json packet = {{"index", index}, {"message", message}};
  std::string text = json_text(packet);
  // Small messages ride inside one script; large ones are fetched by the page.
  if (text.size() < 8192 || !store_) {
    run_(callback_script(id_, packet));
    return;
  }
  // Only the bare message is stored; its index stays in the script below, which joins the two
  // again. Fetches may finish in a different order than they were sent.
  auto fetch_id = store_->put(json_text(message));
  if (!fetch_id) {
    run_(callback_script(id_, packet));  // without an id it still arrives, inside the script
    return;
  }
  std::string global = "window." + std::string(contract::kBridgeGlobal);
  json headers = {{std::string(contract::kChannelMessageHeader), *fetch_id}};
  run_(global + ".invoke(" + script_json(std::string(kChannelFetchCommand)) + ", {}, {headers: " +
       script_json(headers) + "}).then((m) => " + global + ".runCallback(" + std::to_string(id_) +
       ", {index: " + std::to_string(index) + ", message: m}));");
}

void Channel::close() {
  std::lock_guard lock(mutex_);
  // The end packet carries the count of messages sent: after messages 0, 1 and 2 its index is 3.
  run_(callback_script(id_, json{{"end", true}, {"index", next_index_}}));
}

}  // namespace qavo::ipc
