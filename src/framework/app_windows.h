// The program's windows: each made from its entry of the configuration with
// its web view, restored by the plug-ins before it is shown, and tied to the
// app's life by its GTK signals (closing it runs the app's exit path).
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "framework/context.h"
#include "framework/glib_ptr.h"
#include "framework/gtk/gtk_window.h"
#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo {

class RunningApp;

class AppWindows {
 public:
  static std::unique_ptr<AppWindows> create(RunningApp& app, const AppContext& context,
                                            const PluginRegistry& registry);
  virtual ~AppWindows() = default;

  // The web context and content manager every window's view is made with.
  virtual void use(glib::Object<WebKitWebContext> web_context, glib::Object<WebKitUserContentManager> content,
                   bool automated) = 0;
  // The windows of the configuration, on the loop's first "ready" event.
  virtual Result<void> create_windows() = 0;
  // A live window by label, or null.
  virtual GtkHostWindow* find(std::string_view label) const = 0;
  // The label of the window showing `view` ("" when none does).
  virtual std::string label_of(WebKitWebView* view) const = 0;
  // The first live window's view (the one a driver is handed), or null.
  virtual WebKitWebView* first_view() const = 0;
  // The label of the first window made ("" before any).
  virtual std::string first_label() const = 0;
  virtual void destroy_all() = 0;
};

}  // namespace qavo
