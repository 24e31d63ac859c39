#include "framework/app_windows.h"

#include <gtk/gtk.h>

#include <map>
#include <vector>

#include "framework/gtk/web_view.h"
#include "framework/running_app.h"

namespace qavo {
namespace {

class GtkAppWindows final : public AppWindows {
 public:
  GtkAppWindows(RunningApp& app, const AppContext& context, const PluginRegistry& registry)
      : app_(app), context_(context), registry_(registry) {}
  ~GtkAppWindows() override { destroy_all(); }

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

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                                     "user-content-manager", content_.get(),
                                                     "is-controlled-by-automation", automated_, nullptr));
    if (!view_widget) {
      gtk_widget_destroy(widget);
      return make_error("the web view of \"" + config.label + "\" cannot be created");
    }
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    // The page is a form and a list: the engine paints it on the CPU. Compositing
    // through OpenGL keeps a GL context, its textures and the driver's code in the
    // web process and the window's (about 90 MiB more over both with Mesa's software
    // driver) and paints this page no faster.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(widget), view_widget);

    auto window = std::make_unique<GtkHostWindow>(config.label, gtk, view);
    GtkHostWindow* raw = window.get();
    windows_[config.label] = std::move(window);
    handles_.push_back(std::make_unique<Handle>(Handle{this, raw}));
    Handle* handle = handles_.back().get();

    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), handle);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), handle);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), handle);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), handle);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), handle);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), handle);
    web_view::drop_tooltip_on_page_change(view);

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
  };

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
