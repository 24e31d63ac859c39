// A small window interface: what plug-ins may ask of and do to a window. The
// GTK implementation lives in gtk_window.*; tests use their own fakes, so
// plug-in logic (the window state) is tested without a display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qavo {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// A monitor's area in physical screen coordinates, and the part of it that
// windows may use (less panels and docks; all zero: the whole area).
struct MonitorArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
};

enum class WindowEvent { moved, resized, state_changed };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Inner (client area) size and outer (frame) position, physical pixels.
  virtual PhysicalSize inner_size() const = 0;
  virtual PhysicalPosition outer_position() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_visible() const = 0;
  virtual std::vector<MonitorArea> monitors() const = 0;

  virtual void set_decorations(bool decorated) = 0;
  virtual void set_outer_position(PhysicalPosition position) = 0;
  virtual void set_inner_size(PhysicalSize size) = 0;
  virtual void maximize() = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
};

}  // namespace qavo
