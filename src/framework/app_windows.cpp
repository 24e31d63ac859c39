#include "framework/app_windows.h"

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "framework/gtk/web_view.h"
#include "framework/running_app.h"

namespace qavo {
namespace {

class GtkAppWindows final : public AppWindows {
 public:
  GtkAppWindows(RunningApp& app, const AppContext& context, const PluginRegistry& registry)
      : app_(app), context_(context), registry_(registry) {}
  ~GtkAppWindows() override {
    for (auto& handle : handles_) {
      if (handle->start_over) g_source_remove(handle->start_over);
    }
    destroy_all();
  }

  void use(glib::Object<WebKitWebContext> web_context, glib::Object<WebKitUserContentManager> content,
           bool automated) override {
    web_context_ = std::move(web_context);
    content_ = std::move(content);
    automated_ = automated;
  }

  Result<void> create_windows() override {
    for (const WindowConfig& config : context_.config.windows) {
      if (auto r = create_window(config); !r) return r;
    }
    return {};
  }

  GtkHostWindow* find(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it != windows_.end() && it->second->alive() ? it->second.get() : nullptr;
  }

  std::string label_of(WebKitWebView* view) const override {
    for (auto& [label, window] : windows_) {
      if (window->alive() && window->view() == view) return label;
    }
    return {};
  }

  WebKitWebView* first_view() const override {
    for (auto& [label, window] : windows_) {
      if (window->alive()) return window->view();
    }
    return nullptr;
  }

  std::string first_label() const override { return windows_.empty() ? std::string() : windows_.begin()->first; }

  void destroy_all() override {
    for (auto& [label, window] : windows_) {
      if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk()));
    }
  }

 private:
  Result<void> create_window(const WindowConfig& config) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!widget) return make_error("the window \"" + config.label + "\" cannot be created");
    GtkWindow* gtk = GTK_WINDOW(widget);
    gtk_window_set_title(gtk, config.title.c_str());
    gtk_window_set_default_size(gtk, config.width, config.height);
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_deletable(gtk, config.closable);
    gtk_window_set_keep_above(gtk, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
    gtk_window_set_accept_focus(gtk, TRUE);
    if (config.x && config.y) gtk_window_move(gtk, *config.x, *config.y);
    const Icon& icon = context_.window_icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
      // The pixbuf borrows the context's pixels, which live as long as the app.
      auto pixbuf = glib::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                         static_cast<int>(icon.width * 4), nullptr, nullptr));
      gtk_window_set_icon(gtk, pixbuf.get());
    }
    if (config.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);

    WebKitWebView* view = make_view(config);
    if (!view) {
      gtk_widget_destroy(widget);
      return make_error("the web view of \"" + config.label + "\" cannot be created");
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

    auto window = std::make_unique<GtkHostWindow>(config.label, gtk, view);
    GtkHostWindow* raw = window.get();
    windows_[config.label] = std::move(window);
    handles_.push_back(std::make_unique<Handle>(Handle{this, raw, &config}));
    Handle* handle = handles_.back().get();

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), handle);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), handle);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), handle);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), handle);
    watch_view(view, handle);

    // Restored before the native window exists, so it is made at its final
    // size and place rather than resized after the fact.
    for (Plugin* p : registry_.in_order()) p->on_window_created(*raw);
    // Shown whatever a saved state says: a window that starts hidden could
    // never be reached (the program has no tray or menu), and a driven
    // window must be mapped to take input.
    raw->show();
    if (config.focus) raw->focus();
    webkit_web_view_load_uri(view, context_.config.origin.page_url(config.url).c_str());
    return {};
  }

  struct Handle {
    GtkAppWindows* app;
    GtkHostWindow* window;
    const WindowConfig* config;  // the context's, which lives as long as the app
    guint start_over = 0;        // the pending start over, if any
  };

  WebKitWebView* make_view(const WindowConfig& config) {
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                                "user-content-manager", content_.get(),
                                                "is-controlled-by-automation", automated_, nullptr));
    if (!widget) return nullptr;
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // The page is a form and a list: the engine paints it on the CPU. Compositing
    // through OpenGL keeps a GL context, its textures and the driver's code in the
    // web process and the window's (about 90 MiB more over both with Mesa's software
    // driver) and paints this page no faster.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return view;
  }

  static void watch_view(WebKitWebView* view, Handle* handle) {
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), handle);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), handle);
    web_view::drop_tooltip_on_page_change(view);
  }

  // The page asked for a reload: it is drawn again from its start address in a new
  // view, whose page runs in a fresh web process, and the old view goes with its
  // process and everything the page held there (a logged-out session's password and
  // secrets, which no script can wipe from the engine). Ending the old process
  // under the view instead would end a driver's session with it. The window, its
  // state and the program stay as they are.
  static void start_over(Handle* h) {
    if (h->start_over) return;
    // Not from inside the engine's own policy callback.
    h->start_over = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Handle*>(data);
          h->start_over = 0;
          if (h->window->alive()) h->app->replace_view(*h);
          return G_SOURCE_REMOVE;
        },
        h);
  }

  void replace_view(Handle& h) {
    WebKitWebView* view = make_view(*h.config);
    if (!view) return;  // the page stays as it is rather than leave the window empty
    gtk_widget_destroy(GTK_WIDGET(h.window->view()));
    gtk_container_add(GTK_CONTAINER(h.window->gtk()), GTK_WIDGET(view));
    h.window->replace_view(view);
    watch_view(view, &h);
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, context_.config.origin.page_url(h.config->url).c_str());
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Handle*>(data)->app->exit(0);
    return TRUE;  // destroyed by the exit path itself
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* h = static_cast<Handle*>(data);
    h->window->forget();
    // The last window gone ends the loop, whatever destroyed it.
    bool any = false;
    for (auto& [label, w] : h->app->windows_) any = any || w->alive();
    if (!any && !h->app->app_.exiting()) h->app->exit(0);
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* h = static_cast<Handle*>(data);
    if (!h->window->alive()) return FALSE;
    for (Plugin* p : h->app->registry_.in_order()) {
      p->on_window_event(*h->window, WindowEvent::moved);
      p->on_window_event(*h->window, WindowEvent::resized);
    }
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* h = static_cast<Handle*>(data);
    if (!h->window->alive()) return FALSE;
    h->window->set_gdk_state(event->new_window_state);
    for (Plugin* p : h->app->registry_.in_order()) p->on_window_event(*h->window, WindowEvent::state_changed);
    return FALSE;
  }
  static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Handle*>(data)->app->exit(0); }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* h = static_cast<Handle*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    // New windows never open; navigations stay on the program's origin.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
        web_view::navigation_allowed(uri, h->app->context_.config.origin)) {
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD) {
        webkit_policy_decision_ignore(decision);
        start_over(h);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  void exit(int code) { app_.exit(code); }

  RunningApp& app_;
  const AppContext& context_;
  const PluginRegistry& registry_;
  glib::Object<WebKitWebContext> web_context_;
  glib::Object<WebKitUserContentManager> content_;
  bool automated_ = false;
  std::map<std::string, std::unique_ptr<GtkHostWindow>> windows_;
  std::vector<std::unique_ptr<Handle>> handles_;
};


}  // namespace

std::unique_ptr<AppWindows> AppWindows::create(RunningApp& app, const AppContext& context,
                                               const PluginRegistry& registry) {
  return std::make_unique<GtkAppWindows>(app, context, registry);
}

}  // namespace qavo
