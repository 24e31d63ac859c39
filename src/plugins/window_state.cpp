/*
 * Remembers where windows were and puts them back at the next start. The file is loaded into a
 * cache at initialization; each created window is fitted to the present monitors and restored from
 * it, or has its current state recorded if there is no useful entry. From then on a tracker per
 * window follows the events to keep the last normal geometry, which a maximized window can no
 * longer report. On exit the trackers' states are merged with what the windows report and written
 * back. Flags choose which properties are read and applied.
 */
#include "plugins/window_state.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/files/atomic_file.h"

namespace qavo::plugins::window_state {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Reads an integer only if it fits T, leaving out unchanged otherwise. Unsigned values are
// compared separately, because a huge one read as int64_t could turn negative and pass. For a
// 32-bit unsigned T, both -1 and 4294967296 are refused rather than wrapped.
template <typename T>
bool read_int(const nlohmann::json& record, const char* key, T& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  auto v = it->get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

bool read_bool(const nlohmann::json& record, const char* key, bool& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Uses 64-bit fields so that adding a 32-bit position and size cannot overflow.
struct Rect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::int64_t area() const { return width * height; }
};

Rect whole_of(const MonitorArea& m) { return {m.x, m.y, m.width, m.height}; }
// The area left free by panels, or the whole monitor when no usable work area is reported.
Rect work_of(const MonitorArea& m) {
  if (m.work_width > 0 && m.work_height > 0) return {m.work_x, m.work_y, m.work_width, m.work_height};
  return whole_of(m);
}

// Spans 0 to 100 and 60 to 160 share min(100, 160) - max(0, 60) = 40. Rectangles that merely touch
// give 0, and the sign test stops two negative sides from multiplying into a positive area.
std::int64_t overlap(const Rect& a, const Rect& b) {
  std::int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  std::int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// X11 windows cannot be larger than this a side.
constexpr std::int64_t kLargestSide = 32767;

// An unknown size of 0 counts as one pixel, so the position alone can decide. Edges are exclusive:
// x = 1920 lies outside a monitor that spans 0 to 1920.
bool intersects(const WindowState& s, const MonitorArea& m) {
  std::int64_t w = std::max<std::uint32_t>(s.width, 1), h = std::max<std::uint32_t>(s.height, 1);
  return s.x < static_cast<std::int64_t>(m.x) + m.width && static_cast<std::int64_t>(s.x) + w > m.x &&
         s.y < static_cast<std::int64_t>(m.y) + m.height && static_cast<std::int64_t>(s.y) + h > m.y;
}

}  // namespace

// Adjusts a saved record to the monitors present now: it picks a monitor, limits the size to its
// work area, then moves the position so that the window fits inside. The saved decorated value is
// overridden with true.
WindowState fit_to_monitors(WindowState s, const std::vector<MonitorArea>& monitors) {
  s.decorated = true;
  const bool sized = s.width > 0 && s.height > 0;
  // For a maximized window, the place to correct is the one it returns to when unmaximized, so
  // these references select the prev_ pair.
  std::int32_t& place_x = s.maximized ? s.prev_x : s.x;
  std::int32_t& place_y = s.maximized ? s.prev_y : s.y;
  // A record without a size is placed as if it had the smallest one, but its own width and height
  // are left alone.
  Rect saved{place_x, place_y, sized ? s.width : kSmallestSize.width, sized ? s.height : kSmallestSize.height};

  // The monitor the window is placed on: the one it overlaps most.
  const MonitorArea* on = nullptr;
  std::int64_t most = 0;
  for (const auto& m : monitors) {
    // The strict comparison keeps the first monitor on a tie and leaves on null when the window
    // overlaps none.
    if (std::int64_t o = overlap(saved, whole_of(m)); o > most) {
      most = o;
      on = &m;
    }
  }
  std::optional<Rect> room;
  if (on) {
    room = work_of(*on);
  } else {
    // With no overlap, the smallest work area limits the size, so the window fits whichever
    // monitor it lands on. The position is then left as saved, for apply_state to judge.
    for (const auto& m : monitors) {
      Rect r = work_of(m);
      if (r.area() > 0 && (!room || r.area() < room->area())) room = r;
    }
  }
  const std::int64_t max_width = room && room->width > 0 ? std::min(room->width, kLargestSide) : kLargestSide;
  const std::int64_t max_height = room && room->height > 0 ? std::min(room->height, kLargestSide) : kLargestSide;
  auto fit = [](std::int64_t value, std::int64_t smallest, std::int64_t largest) {
    // std::clamp needs its lower bound not above its upper one. On a monitor smaller than the
    // smallest size the limit wins: a smallest of 800 and a largest of 600 give 600.
    return std::clamp(value, std::min(smallest, largest), largest);
  };
  if (sized) {
    s.width = static_cast<std::uint32_t>(fit(s.width, kSmallestSize.width, max_width));
    s.height = static_cast<std::uint32_t>(fit(s.height, kSmallestSize.height, max_height));
  }
  if (on && room) {
    // Capping the size at the room keeps the clamp's upper bound from falling below its lower one.
    // In a room from 0 to 1920, a window 800 wide saved at x = 1500 moves to 1920 - 800 = 1120.
    std::int64_t width = std::min<std::int64_t>(sized ? s.width : kSmallestSize.width, room->width);
    std::int64_t height = std::min<std::int64_t>(sized ? s.height : kSmallestSize.height, room->height);
    place_x = static_cast<std::int32_t>(std::clamp<std::int64_t>(place_x, room->x, room->x + room->width - width));
    place_y = static_cast<std::int32_t>(std::clamp<std::int64_t>(place_y, room->y, room->y + room->height - height));
  }
  return s;
}

// All or nothing: one bad record rejects the whole text, so callers never get a partly filled map.
// Unknown extra keys are ignored.
Result<StateMap> parse_state(std::string_view text) {
  // The false argument makes bad input come back as a discarded value instead of an exception.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return make_error("the window-state file is not JSON");
  if (!doc.is_object()) return make_error("the window-state file is not an object");
  StateMap states;
  for (const auto& [label, record] : doc.items()) {
    if (!record.is_object()) return make_error("the record of \"" + label + "\" is not an object");
    WindowState s;
    bool ok = read_int(record, "width", s.width) && read_int(record, "height", s.height) &&
              read_int(record, "x", s.x) && read_int(record, "y", s.y) && read_int(record, "prev_x", s.prev_x) &&
              read_int(record, "prev_y", s.prev_y) && read_bool(record, "maximized", s.maximized) &&
              read_bool(record, "visible", s.visible) && read_bool(record, "decorated", s.decorated) &&
              read_bool(record, "fullscreen", s.fullscreen);
    if (!ok) return make_error("the record of \"" + label + "\" lacks a field or has one of the wrong type");
    states[label] = s;
  }
  return states;
}

// Writes the ten fields that parse_state requires; leaving one out here would make the next load
// reject the file. The ordered type keeps them in the sequence written below.
std::string serialize_state(const StateMap& states) {
  ordered doc = ordered::object();
  for (const auto& [label, s] : states) {
    ordered record = ordered::object();
    record["width"] = s.width;
    record["height"] = s.height;
    record["x"] = s.x;
    record["y"] = s.y;
    record["prev_x"] = s.prev_x;
    record["prev_y"] = s.prev_y;
    record["maximized"] = s.maximized;
    record["visible"] = s.visible;
    record["decorated"] = s.decorated;
    record["fullscreen"] = s.fullscreen;
    doc[label] = std::move(record);
  }
  return doc.dump(2);
}

Result<StateMap> load_state_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("the window-state file cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return make_error("the window-state file cannot be read");
  return parse_state(text.str());
}

Result<void> save_state_file(const fs::path& file, const StateMap& states) {
  // The folder must exist before the atomic write; both it and the file are limited to the owner
  // by their modes.
  if (auto r = create_folders(file.parent_path(), 0700); !r) return r;
  return write_file_atomically(file, serialize_state(states), 0600);
}

// Starts from base and overwrites only what the flags select. While the window is maximized or
// minimized its reported geometry is not the normal one, so base's position and size are kept.
WindowState read_state(const Window& window, std::uint32_t flags, WindowState base) {
  WindowState s = base;
  bool maximized = window.is_maximized();
  bool minimized = window.is_minimized();
  if (flags & kMaximized) s.maximized = maximized;
  if (flags & kFullscreen) s.fullscreen = window.is_fullscreen();
  if (flags & kDecorations) s.decorated = window.is_decorated();
  if (flags & kVisible) s.visible = window.is_visible();
  if (!maximized && !minimized) {
    if (flags & kSize) {
      PhysicalSize size = window.inner_size();
      if (size.width > 0 && size.height > 0) {
        s.width = size.width;
        s.height = size.height;
      }
    }
    if (flags & kPosition) {
      PhysicalPosition pos = window.outer_position();
      s.x = pos.x;
      s.y = pos.y;
    }
  }
  return s;
}

// Returns whether the window should be shown; it does not show it itself. Position and size go in
// before maximize, so that the window has a normal geometry to return to.
bool apply_state(Window& window, const WindowState& s, std::uint32_t flags) {
  if (flags & kDecorations) window.set_decorations(s.decorated);
  if (flags & kPosition) {
    // The position is applied only if the saved rectangle touches some monitor; otherwise the
    // window stays where the system put it.
    for (const auto& monitor : window.monitors()) {
      if (intersects(s, monitor)) {
        window.set_outer_position(s.maximized ? PhysicalPosition{s.prev_x, s.prev_y} : PhysicalPosition{s.x, s.y});
        break;
      }
    }
  }
  if ((flags & kSize) && s.width > 0 && s.height > 0) window.set_inner_size({s.width, s.height});
  if ((flags & kMaximized) && s.maximized) window.maximize();
  if ((flags & kFullscreen) && s.fullscreen) window.set_fullscreen(true);
  // True when visibility is not tracked, or when the record says visible.
  return !(flags & kVisible) || s.visible;
}

namespace {

// Whether a rectangle is what maximizing makes of a window: it lies on one
// monitor and fills it, but for room left to panels and docks.
bool fills_a_monitor(const WindowState& s, const std::vector<MonitorArea>& monitors) {
  for (const auto& m : monitors) {
    // Allows 16 pixels of overhang on each side, as for window borders.
    bool on = s.x >= m.x - 16 && s.y >= m.y - 16 &&
              static_cast<std::int64_t>(s.x) + s.width <= static_cast<std::int64_t>(m.x) + m.width + 16 &&
              static_cast<std::int64_t>(s.y) + s.height <= static_cast<std::int64_t>(m.y) + m.height + 16;
    // Needs 90% of the width and 70% of the height, in whole numbers: on a 1920 by 1080 monitor,
    // at least 1728 by 756.
    if (on && std::uint64_t{s.width} * 10 >= std::uint64_t{m.width} * 9 &&
        std::uint64_t{s.height} * 10 >= std::uint64_t{m.height} * 7) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Keeps state_ as the last normal geometry and before_ as the one preceding it. Moves and resizes
// count only in the normal state; a state change settles the flags and makes both copies equal
// again.
void Tracker::on_event(const Window& window, WindowEvent event) {
  bool maximized = window.is_maximized();
  bool normal = !maximized && !window.is_minimized() && !window.is_fullscreen();
  switch (event) {
    case WindowEvent::moved:
    case WindowEvent::resized: {
      if (!normal) break;
      WindowState next = state_;
      PhysicalPosition pos = window.outer_position();
      PhysicalSize size = window.inner_size();
      next.x = pos.x;
      next.y = pos.y;
      if (size.width > 0 && size.height > 0) {
        next.width = size.width;
        next.height = size.height;
      }
      // A repeated event with the same values must not push state_ into before_, or the earlier
      // geometry needed below would be lost.
      if (next == state_) break;
      before_ = state_;
      state_ = next;
      break;
    }
    case WindowEvent::state_changed: {
      if (maximized && !state_.maximized) {
        // The resize to full size can arrive before the window reports itself maximized. If state_
        // went from 800 by 600 to 1920 by 1050 that way, before_ still has the 800 by 600 geometry
        // and is put back.
        if (fills_a_monitor(state_, window.monitors()) && !fills_a_monitor(before_, window.monitors())) {
          state_.x = before_.x;
          state_.y = before_.y;
          state_.width = before_.width;
          state_.height = before_.height;
        }
        // Recorded only on the change into maximized, so later state changes do not overwrite the
        // place to return to.
        state_.prev_x = state_.x;
        state_.prev_y = state_.y;
      }
      state_.maximized = maximized;
      state_.fullscreen = window.is_fullscreen();
      state_.decorated = window.is_decorated();
      state_.visible = window.is_visible();
      before_ = state_;
      break;
    }
  }
}

namespace {

class WindowStatePlugin final : public Plugin {
 public:
  WindowStatePlugin(fs::path file, std::uint32_t flags) : file_(std::move(file)), flags_(flags) {}
  std::string_view name() const override { return "window-state"; }

  Result<void> initialize(App& app) override {
    app_ = &app;
    if (file_.empty()) file_ = app.app_data_dir() / ".window-state.json";
    auto loaded = load_state_file(file_);
    std::lock_guard lock(mutex_);
    // An absent or unreadable file means starting with an empty cache, not a failed start.
    cache_ = loaded ? std::move(*loaded) : StateMap{};
    return {};
  }

  void on_window_created(Window& window) override {
    std::lock_guard restoring(restore_mutex_);
    std::string label = window.label();
    WindowState record;
    bool from_file = false;
    {
      std::lock_guard lock(mutex_);
      auto it = cache_.find(label);
      if (it != cache_.end() && !it->second.is_default()) {
        record = fit_to_monitors(it->second, window.monitors());
        from_file = true;
      }
    }
    // mutex_ is free here, since changing the window can raise events whose handler takes that
    // same lock. restore_mutex_ still keeps two restorations from overlapping.
    if (from_file) {
      apply_state(window, record, flags_);
    } else {
      record = read_state(window, flags_, WindowState{});
    }
    std::lock_guard lock(mutex_);
    cache_[label] = record;
    windows_[label] = &window;
    // Until this entry exists, on_window_event ignores the window, so events from the restoration
    // itself do not alter the record.
    trackers_[label] = Tracker(record);
  }

  void on_window_event(Window& window, WindowEvent event) override {
    std::lock_guard lock(mutex_);
    auto it = trackers_.find(window.label());
    if (it != trackers_.end()) it->second.on_event(window, event);
  }

  void on_exit(App&) override {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) {
      // Compares the stored pointer without following it, because the window may be destroyed. Its
      // last cache entry is then saved unchanged.
      if (app_ && app_->window(label) != window) continue;  // gone already
      // The tracker's state serves as the base, so a window closed while maximized still saves its
      // normal position and size.
      cache_[label] = read_state(*window, flags_, trackers_[label].state());
    }
    (void)save_state_file(file_, cache_);  // a failed save must not stop the exit
  }

 private:
  // If empty, initialize sets it to a file in the app data folder.
  fs::path file_;
  std::uint32_t flags_;
  App* app_ = nullptr;
  std::mutex mutex_;          // the cache
  std::mutex restore_mutex_;  // held while a window is restored
  StateMap cache_;
  // Not owned, and guarded by mutex_ like the trackers below; a pointer may outlive its window.
  std::map<std::string, Window*, std::less<>> windows_;
  std::map<std::string, Tracker, std::less<>> trackers_;
};

}  // namespace

std::unique_ptr<Plugin> plugin(fs::path file, std::uint32_t flags) {
  return std::make_unique<WindowStatePlugin>(std::move(file), flags);
}

}  // namespace qavo::plugins::window_state
