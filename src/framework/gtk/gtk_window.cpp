/*
 * Translates between the physical pixels callers use and GTK's logical units, multiplying by the
 * scale factor when reading and dividing when setting. Once forget() has cleared the window
 * pointer, size and position read as zero, states as false, and setters do nothing. Minimised and
 * fullscreen come from the flags last given to set_gdk_state; the other states are asked of GTK
 * directly.
 */
#include "framework/gtk/gtk_window.h"

#include <algorithm>

namespace qavo {

GtkHostWindow::GtkHostWindow(std::string label, GtkWindow* window, WebKitWebView* view)
    : label_(std::move(label)), window_(window), view_(view) {}

// At least 1, because the setters divide by it.
int GtkHostWindow::scale() const {
  return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1;
}

PhysicalSize GtkHostWindow::inner_size() const {
  if (!window_) return {};
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  int s = scale();
  // Negatives are cut to 0 before the cast, which would turn them into huge unsigned sizes. At
  // scale 2, 800x600 gives 1600x1200.
  return {static_cast<std::uint32_t>(std::max(0, w) * s), static_cast<std::uint32_t>(std::max(0, h) * s)};
}

PhysicalPosition GtkHostWindow::outer_position() const {
  if (!window_) return {};
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  int s = scale();
  return {x * s, y * s};
}

bool GtkHostWindow::is_maximized() const { return window_ && gtk_window_is_maximized(window_); }
bool GtkHostWindow::is_minimized() const { return window_ && (gdk_state_ & GDK_WINDOW_STATE_ICONIFIED); }
bool GtkHostWindow::is_fullscreen() const { return window_ && (gdk_state_ & GDK_WINDOW_STATE_FULLSCREEN); }
bool GtkHostWindow::is_decorated() const { return window_ && gtk_window_get_decorated(window_); }
bool GtkHostWindow::is_visible() const { return window_ && gtk_widget_get_visible(GTK_WIDGET(window_)); }

// Works without a window through the default display; with no display the list is empty.
std::vector<MonitorArea> GtkHostWindow::monitors() const {
  std::vector<MonitorArea> out;
  GdkDisplay* display = window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    if (!m) continue;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // Each monitor uses its own factor, not the window's.
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    out.push_back({r.x * s, r.y * s, static_cast<std::uint32_t>(std::max(0, r.width) * s),
                   static_cast<std::uint32_t>(std::max(0, r.height) * s), work.x * s, work.y * s,
                   static_cast<std::uint32_t>(std::max(0, work.width) * s),
                   static_cast<std::uint32_t>(std::max(0, work.height) * s)});
  }
  return out;
}

void GtkHostWindow::set_decorations(bool decorated) {
  if (window_) gtk_window_set_decorated(window_, decorated);
}

void GtkHostWindow::set_outer_position(PhysicalPosition p) {
  if (!window_) return;
  int s = scale();
  // Division drops the remainder: at scale 2, x = 101 moves to 50 and reads back as 100.
  gtk_window_move(window_, p.x / s, p.y / s);
}

void GtkHostWindow::set_inner_size(PhysicalSize size) {
  if (!window_ || size.width == 0 || size.height == 0) return;
  // X11 windows cannot be larger than 32767 pixels a side; a saved size
  // beyond that (a damaged file) must not wrap around to a negative one.
  constexpr std::uint32_t kLargest = 32767;
  int s = scale();
  // Capped before the division: 40000 at scale 2 becomes 32767, then 16383.
  int w = static_cast<int>(std::min(size.width, kLargest)) / s;
  int h = static_cast<int>(std::min(size.height, kLargest)) / s;
  // A tiny size can divide to nothing, as 1 / 2 does, and GTK accepts only positive sizes.
  if (w <= 0 || h <= 0) return;
  // The default size counts until the window is first shown; the resize also reaches one already
  // on screen.
  gtk_window_set_default_size(window_, w, h);
  gtk_window_resize(window_, w, h);
}

void GtkHostWindow::maximize() {
  if (window_) gtk_window_maximize(window_);
}

// Only a request to the window manager: is_fullscreen() changes once the new state reaches
// set_gdk_state.
void GtkHostWindow::set_fullscreen(bool fullscreen) {
  if (!window_) return;
  if (fullscreen) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
}

void GtkHostWindow::show() {
  if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
}

void GtkHostWindow::focus() {
  if (window_) gtk_window_present(window_);
}

}  // namespace qavo
