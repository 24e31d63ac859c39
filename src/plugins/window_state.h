// The window-state plug-in: keeps each window's size, place and state between
// runs in ".window-state.json" in the app data folder. The file is read once
// when the plug-in starts and written once at exit; a missing or malformed
// file restores nothing (the window opens at its configured size, placed by
// the system) and is replaced at the next exit.
//
// The pieces below are plain functions over the Window interface, so they
// are tested without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.h"
#include "framework/result.h"
#include "framework/window.h"

namespace qavo::plugins::window_state {

enum StateFlags : std::uint32_t {
  kSize = 1,
  kPosition = 2,
  kMaximized = 4,
  kVisible = 8,
  kDecorations = 16,
  kFullscreen = 32,
  kAll = 63,
};

// One window's record. Sizes and positions are physical pixels; `x`/`y` are
// the outer frame's top-left corner, `prev_x`/`prev_y` the place the window
// had before it was maximized.
struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
  bool is_default() const { return *this == WindowState{}; }
};

// Window label -> record.
using StateMap = std::map<std::string, WindowState, std::less<>>;

// The file's text: a JSON object of records with all ten fields of the right
// types and ranges (unknown fields are ignored). Anything else is an error.
Result<StateMap> parse_state(std::string_view text);
// Pretty-printed with two spaces, fields in the file's order.
std::string serialize_state(const StateMap& states);

// Missing, unreadable and malformed files are errors (callers fall back to
// an empty map).
Result<StateMap> load_state_file(const std::filesystem::path& file);
// Replaces the file atomically (temp file in the same folder, fsync, rename,
// fsync of the folder), creating the folder (0700) if missing; the file is 0600.
Result<void> save_state_file(const std::filesystem::path& file, const StateMap& states);

// The record of a window as it is now, each part only when its flag is set
// (other parts keep `base`). Size and position are taken only when the window
// is neither maximized nor minimized, and the size only when not 0 x 0.
WindowState read_state(const Window& window, std::uint32_t flags, WindowState base);

// Applies a saved record to a freshly created window, in this order:
// decorations, position (only when the saved rectangle meets a monitor),
// size, maximized, fullscreen. Returns whether the record asks for the
// window to be shown (`visible`).
bool apply_state(Window& window, const WindowState& state, std::uint32_t flags);

// The smallest inner size a restored window gets: room for the page's
// narrowest layout and for the user to take hold of the window.
inline constexpr PhysicalSize kSmallestSize{400, 300};

// A saved record made safe to apply, since a damaged or stale file must never
// leave the window out of reach:
// - the frame stays (the page has no way to bring a lost one back);
// - a saved size is brought between kSmallestSize and the work area of the
//   monitor the window is placed on; when the saved place meets no monitor,
//   the smallest work area of all, so it fits wherever the system puts it;
// - a saved place that meets a monitor is moved just enough for the whole
//   window to lie in that monitor's work area (for a maximized record, the
//   place from before the maximize, which is the one restored).
// A size of 0 stays 0: there is no size to restore.
WindowState fit_to_monitors(WindowState state, const std::vector<MonitorArea>& monitors);

// Keeps a live record in step with the window between start and exit, so
// that `prev_x`/`prev_y` hold the place from before a maximize. The move and
// resize that maximizing makes may arrive before the window reports itself
// maximized; a geometry that fills its monitor at that moment is taken for
// that one and rolled back to the geometry before it.
class Tracker {
 public:
  explicit Tracker(WindowState start = {}) : state_(start), before_(start) {}
  void on_event(const Window& window, WindowEvent event);
  const WindowState& state() const { return state_; }

 private:
  WindowState state_;
  WindowState before_;  // the record before the latest normal move or resize
};

// The plug-in ("window-state"). `file` empty: the app data folder's
// ".window-state.json". `flags`: kAll by default.
std::unique_ptr<Plugin> plugin(std::filesystem::path file = {}, std::uint32_t flags = kAll);

}  // namespace qavo::plugins::window_state
