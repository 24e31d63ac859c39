#include "framework/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <csignal>
#include <exception>
#include <cstdio>
#include <map>

#include "framework/atomic_file.h"
#include "framework/glib_ptr.h"
#include "framework/gtk_window.h"
#include "framework/scheme.h"
#include "framework/web_view.h"
#include "platform/platform.h"

namespace qavo {

std::string z85_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  if (bytes.size() % 4 != 0) return out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char block[5];
    for (int j = 4; j >= 0; --j) {
      block[j] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

namespace {

void fatal_line(const std::string& text) {
  std::fprintf(stderr, "qavo: %s\n", text.c_str());
  std::fflush(stderr);
}

bool automation_requested() {
#ifdef QAVO_AUTOMATION
  return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#else
  return false;
#endif
}

}  // namespace

struct AppBuilder::State {
  std::vector<std::string> args;
  platform::Platform* platform = nullptr;
  std::string invoke_key;
  PluginRegistry services;
  PluginRegistry plugins;
  IpcHandlerFactory ipc_factory;
  std::vector<std::string> user_scripts;
  std::vector<std::pair<std::string, MessageHandler>> message_handlers;
};

namespace {

class AppImpl final : public App {
 public:
  AppImpl(AppContext context, AppBuilder::State& state, std::filesystem::path app_data_dir)
      : context_(std::move(context)), state_(state), app_data_dir_(std::move(app_data_dir)) {}

  ~AppImpl() override {
    pool_.shutdown();
    for (auto& [label, window] : windows_) {
      if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk()));
    }
  }

  const AppContext& context() const override { return context_; }
  const std::string& invoke_key() const override { return state_.invoke_key; }
  const std::vector<std::string>& args() const override { return state_.args; }
  const std::filesystem::path& app_data_dir() const override { return app_data_dir_; }
  platform::Platform& platform() const override { return *state_.platform; }
  const PluginRegistry& plugins() const override { return registry_; }
  WorkerPool& pool() override { return pool_; }

  Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it != windows_.end() && it->second->alive() ? it->second.get() : nullptr;
  }

  void eval_script(std::string_view window_label, std::string script) override {
    // Always through the loop, so scripts run in the order they were asked for
    // whichever thread asks.
    post_to_main([this, label = std::string(window_label), script = std::move(script)] {
      auto it = windows_.find(label);
      if (it == windows_.end() || !it->second->alive()) return;
      webkit_web_view_evaluate_javascript(it->second->view(), script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void exit(int code) override {
    if (loop_running_ && !g_main_context_is_owner(g_main_context_default())) {
      // Asked from a worker: the exit path touches the windows, so it runs
      // on the main thread.
      post_to_main([this, code] { exit(code); });
      return;
    }
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    // Plug-ins save while the windows still exist (synchronously: a driver
    // that closes the window waits for this path to finish).
    for (Plugin* p : registry_.in_order()) {
      try {
        p->on_exit(*this);
      } catch (...) {
        // One plug-in's failure must not cost the others their save.
      }
    }
    for (auto& [label, window] : windows_) {
      if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk()));
    }
    if (loop_running_) gtk_main_quit();
  }

  // Start-up steps; each failure is fatal.
  Result<void> initialize_plugins() {
    // Built-in services first, then the plug-ins, each in registration order.
    for (auto& p : state_.services.take_all()) registry_.add(std::move(p));
    for (auto& p : state_.plugins.take_all()) registry_.add(std::move(p));
    for (Plugin* p : registry_.in_order()) {
      Result<void> r;
      try {
        r = p->initialize(*this);
      } catch (const std::exception& e) {
        r = make_error(e.what());
      } catch (...) {
        r = make_error("unexpected failure");
      }
      if (!r) return make_error(std::string(p->name()) + ": " + r.error());
    }
    return {};
  }

  Result<void> create_web_context() {
    std::filesystem::path profile = app_data_dir_ / "webview";
    if (auto r = create_folders(profile / "data", 0700); !r) return r;
    if (auto r = create_folders(profile / "cache", 0700); !r) return r;
    auto manager = glib::adopt(webkit_website_data_manager_new(
        "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(),
        nullptr));
    web_context_ = glib::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!web_context_) return make_error("the web context cannot be created");
    auto label_of = [this](WebKitWebView* view) -> std::string {
      for (auto& [label, window] : windows_) {
        if (window->alive() && window->view() == view) return label;
      }
      return {};
    };
    const OriginConfig& origin = context_.config.origin;
    http::Handler assets = context_.assets.handler;
    if (!assets) {
      assets = [](const http::Request&) {
        http::Response r;
        r.status = 503;
        r.headers = {{"Content-Type", "text/plain"}};
        const std::string text = "the page is not part of this build";
        r.body.assign(text.begin(), text.end());
        return r;
      };
    }
    scheme::register_sync(web_context_.get(), origin.page_scheme, std::move(assets), label_of);
    http::AsyncEndpoint ipc;
    if (state_.ipc_factory) ipc = state_.ipc_factory(*this);
    if (!ipc.handle) {
      ipc.admit = nullptr;
      ipc.handle = [](http::Request, http::Reply reply) {
        http::Response r;
        r.status = 500;
        r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
        const std::string text = "no IPC endpoint in this build";
        r.body.assign(text.begin(), text.end());
        reply(std::move(r));
      };
    }
    scheme::register_async(web_context_.get(), origin.ipc_scheme, std::move(ipc), label_of);

    automated_ = automation_requested();
    if (automated_) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content_ = glib::adopt(webkit_user_content_manager_new());
    const std::string allow = origin.page_origin() + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // The bridge first: the plug-ins' scripts call through it.
    std::vector<std::string> scripts = state_.user_scripts;
    for (Plugin* p : registry_.in_order()) {
      if (std::string source = p->page_script(); !source.empty()) scripts.push_back(std::move(source));
    }
    for (const auto& source : scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(content_.get(), script);
      webkit_user_script_unref(script);
    }
    for (auto& [name, handler] : state_.message_handlers) {
      std::string signal = "script-message-received::" + name;
      g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), &handler);
      if (!webkit_user_content_manager_register_script_message_handler(content_.get(), name.c_str())) {
        return make_error("the message handler " + name + " cannot be registered");
      }
    }
    return {};
  }

  Result<void> create_windows() {
    for (const WindowConfig& config : context_.config.windows) {
      if (auto r = create_window(config); !r) return r;
    }
    return {};
  }

  void install_signal_handlers() {
    auto quit = [](gpointer data) -> gboolean {
      static_cast<AppImpl*>(data)->exit(0);
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, this);
    g_unix_signal_add(SIGINT, quit, this);
    g_unix_signal_add(SIGHUP, quit, this);
  }

  int run_loop() {
    if (!exiting_) {
      loop_running_ = true;
      gtk_main();
      loop_running_ = false;
    }
    pool_.shutdown();
    return exit_code_;
  }

  void fail_running(const std::string& text) {
    startup_error_ = text;
    exiting_ = true;
    exit_code_ = kFatalExitCode;
    if (loop_running_) gtk_main_quit();
  }
  const std::string& startup_error() const { return startup_error_; }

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
    AppImpl* app;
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
    if (!any && !h->app->exiting_) h->app->exit(0);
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

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* handler = static_cast<MessageHandler*>(data);
    AppImpl* app = current_;
    if (!app || !*handler) return;
    // One window holds the page; its label is the caller's.
    std::string label = app->windows_.empty() ? std::string() : app->windows_.begin()->first;
    (*handler)(*app, web_view::script_message_text(result), label);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    web_view::describe_session(session, app->context_.package.version);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), app);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    for (auto& [label, window] : app->windows_) {
      if (window->alive()) return window->view();
    }
    return nullptr;
  }

 public:
  static inline AppImpl* current_ = nullptr;

 private:
  AppContext context_;
  AppBuilder::State& state_;
  std::filesystem::path app_data_dir_;
  PluginRegistry registry_;
  WorkerPool pool_;
  glib::Object<WebKitWebContext> web_context_;
  glib::Object<WebKitUserContentManager> content_;
  std::map<std::string, std::unique_ptr<GtkHostWindow>> windows_;
  std::vector<std::unique_ptr<Handle>> handles_;
  bool automated_ = false;
  bool exiting_ = false;
  std::atomic<bool> loop_running_{false};
  int exit_code_ = 0;
  std::string startup_error_;
};

}  // namespace

AppBuilder::AppBuilder() : state_(std::make_unique<State>()) {}
AppBuilder::~AppBuilder() = default;

Result<std::unique_ptr<AppBuilder>> AppBuilder::create(std::vector<std::string> args) {
  return create(std::move(args), platform::current());
}

Result<std::unique_ptr<AppBuilder>> AppBuilder::create(std::vector<std::string> args, platform::Platform& platform) {
  std::unique_ptr<AppBuilder> builder(new AppBuilder());
  builder->state_->args = std::move(args);
  builder->state_->platform = &platform;
  std::vector<std::uint8_t> key(16);
  if (auto r = platform.random_bytes(key); !r) return Error{r.error()};
  builder->state_->invoke_key = z85_encode(key);
  return builder;
}

const std::string& AppBuilder::invoke_key() const { return state_->invoke_key; }
const std::vector<std::string>& AppBuilder::args() const { return state_->args; }
platform::Platform& AppBuilder::platform() const { return *state_->platform; }

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  state_->plugins.add(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::service(std::unique_ptr<Plugin> service) {
  state_->services.add(std::move(service));
  return *this;
}
AppBuilder& AppBuilder::ipc_handler(IpcHandlerFactory factory) {
  state_->ipc_factory = std::move(factory);
  return *this;
}
AppBuilder& AppBuilder::user_script(std::string source) {
  state_->user_scripts.push_back(std::move(source));
  return *this;
}
AppBuilder& AppBuilder::message_handler(std::string name, MessageHandler handler) {
  state_->message_handlers.emplace_back(std::move(name), std::move(handler));
  return *this;
}

int AppBuilder::run(AppContext context) {
  // The desktop matches windows to the program's launcher by this name.
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal_line("running the application failed: cannot open the display");
    return kFatalExitCode;
  }
  auto roaming = state_->platform->roaming_data_dir();
  if (!roaming) {
    fatal_line("running the application failed: " + roaming.error());
    return kFatalExitCode;
  }
  std::filesystem::path app_data = *roaming / context.config.identifier;
  auto app = std::make_unique<AppImpl>(std::move(context), *state_, app_data);
  AppImpl::current_ = app.get();
  struct Reset {
    ~Reset() { AppImpl::current_ = nullptr; }
  } reset;

  if (auto r = app->initialize_plugins(); !r) {
    fatal_line("running the application failed: " + r.error());
    return kFatalExitCode;
  }
  if (auto r = app->create_web_context(); !r) {
    fatal_line("running the application failed: " + r.error());
    return kFatalExitCode;
  }
  app->install_signal_handlers();
  // The windows are made on the loop's first iteration (its "ready" event).
  struct Ready {
    AppImpl* app;
  };
  auto* ready = new Ready{app.get()};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Ready*>(data)->app;
        if (auto r = a->create_windows(); !r) a->fail_running("Failed to setup app: " + r.error());
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<Ready*>(data); });
  int code = app->run_loop();
  if (!app->startup_error().empty()) {
    fatal_line(app->startup_error());
    return kFatalExitCode;
  }
  return code;
}

}  // namespace qavo
