// The Window interface over a GtkWindow holding one WebKitWebView.
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/window.h"

namespace qavo {

class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(std::string label, GtkWindow* window, WebKitWebView* view);
  ~GtkHostWindow() override = default;

  std::string label() const override { return label_; }
  PhysicalSize inner_size() const override;
  PhysicalPosition outer_position() const override;
  bool is_maximized() const override;
  bool is_minimized() const override;
  bool is_fullscreen() const override;
  bool is_decorated() const override;
  bool is_visible() const override;
  std::vector<MonitorArea> monitors() const override;

  void set_decorations(bool decorated) override;
  void set_outer_position(PhysicalPosition position) override;
  void set_inner_size(PhysicalSize size) override;
  void maximize() override;
  void set_fullscreen(bool fullscreen) override;
  void show() override;
  void focus() override;

  GtkWindow* gtk() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The page started over in a new view of this window.
  void replace_view(WebKitWebView* view) { view_ = view; }
  bool alive() const { return window_ != nullptr; }
  // The GtkWindow is being destroyed: every later call is a no-op.
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }
  // Remembers the GDK state flags from window-state-event.
  void set_gdk_state(GdkWindowState state) { gdk_state_ = state; }

 private:
  int scale() const;
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  GdkWindowState gdk_state_ = static_cast<GdkWindowState>(0);
};

}  // namespace qavo
