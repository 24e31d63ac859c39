/*
 * Assembles the AppContext that a run starts from, out of values fixed at build time and the
 * caller's inputs. run_context_thread runs build_generated_context on a thread of its own, which
 * copies the shared record, checks it and the data directory, and then fills in the assets, icon,
 * package data and permissions. The record and the grant list are function-local statics, made on
 * first use and shared by later callers. The grants are tied to the window label in the record, so
 * the two have to change together.
 */
#include "config/app_config.h"

#include <cstring>
#include <memory>
#include <optional>

#include "config/deployment.h"
#include "framework/glib_ptr.h"
#include "framework/joined_thread.h"

namespace qavo::config {

// The window icon, rasterised when the program is built (window_icon_raster.cpp).
extern const unsigned char kWindowIconRgba[];
// The generated array carries one extra 0 after the pixels, so it is valid C++ even for an icon
// without pixels. Take the pixel count from this side, not from the array's length.
extern const std::uint32_t kWindowIconSide;

namespace {

AppConfig make_app_config() {
  AppConfig c;
  c.product_name = "Qavo";
  c.main_binary_name = "Qavo";
  c.version = QAVO_VERSION;  // package.json, shared with the front end's appConfig.version
  // AppBuilder::run also uses the identifier as the program name, the window class and the folder
  // name under the roaming data directory, so a changed value makes the program look for its data
  // in another folder.
  c.identifier = std::string(deployment::kIdentifier);

  WindowConfig main;
  // permission_set grants its commands to the window with exactly this label; a rename here alone
  // would leave the window without them.
  main.label = "main";
  main.url = "index.html";
  main.title = "Qavo";
  main.width = 1024;
  main.height = 800;
  main.resizable = true;
  main.maximizable = true;
  main.minimizable = true;
  main.closable = true;
  main.decorations = true;
  main.visible = true;
  main.focus = true;
  main.fullscreen = false;
  main.maximized = false;
  main.devtools = false;
  // This stores a copy, so fields set on the local after this point would not reach the record.
  c.windows.push_back(main);

  c.origin.page_scheme = std::string(deployment::kPageScheme);
  c.origin.host = std::string(deployment::kPageHost);
  c.origin.ipc_scheme = std::string(deployment::kIpcScheme);

  c.frontend_dist = "../dist";
  c.dev_url = std::nullopt;  // the built program never uses a development server
  c.security = SecurityConfig{};
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  // In nlohmann's brace syntax a list of pairs that each begin with a string becomes an object.
  // The inner braces therefore give one option object, and array() wraps it into a list of one.
  c.plugins["cli"] = {
      {"description", "Qavo: Qavo is time-based 2FA tokens manager"},
      {"args", nlohmann::ordered_json::array({{{"name", "data-dir"},
                                                {"short", "d"},
                                                {"takesValue", true},
                                                {"multiple", false},
                                                {"multipleOccurrences", false}}})},
  };
  c.plugins["updater"] = {
      {"endpoints", nlohmann::ordered_json::array({std::string(deployment::kUpdateEndpoint)})},
      {"pubkey", std::string(deployment::kUpdatePublicKey)},
  };
  return c;
}

// The grant for window "main", by service.
const std::vector<std::string_view> kGranted = {
    // app
    "app|app_hide", "app|app_show", "app|bundle_type", "app|identifier", "app|name", "app|register_listener",
    "app|remove_listener", "app|supports_multiple_windows", "app|version", "app|framework_version",
    // cli
    "cli|cli_matches",
    // dialog
    "dialog|open", "dialog|save",
    // event
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    // fs
    "fs|copy_file", "fs|create", "fs|exists", "fs|ftruncate", "fs|mkdir", "fs|open", "fs|read_dir",
    "fs|read_file", "fs|read_text_file", "fs|read_text_file_lines", "fs|read_text_file_lines_next", "fs|remove",
    "fs|rename", "fs|truncate", "fs|write", "fs|write_file", "fs|write_text_file", "fs|scope-app-index",
    "fs|scope-app-recursive",
    // image
    "image|from_bytes", "image|from_path", "image|new", "image|rgba", "image|size",
    // menu
    "menu|append", "menu|create_default", "menu|get", "menu|insert", "menu|is_checked", "menu|is_enabled",
    "menu|items", "menu|new", "menu|popup", "menu|prepend", "menu|remove", "menu|remove_at",
    "menu|set_accelerator", "menu|set_as_app_menu", "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu", "menu|set_as_windows_menu_for_nsapp", "menu|set_checked", "menu|set_enabled",
    "menu|set_icon", "menu|set_text", "menu|text",
    // path
    "path|basename", "path|dirname", "path|extname", "path|is_absolute", "path|join", "path|normalize",
    "path|resolve", "path|resolve_directory",
    // process
    "process|exit", "process|restart",
    // resources
    "resources|close",
    // tray
    "tray|get_by_id", "tray|new", "tray|remove_by_id", "tray|set_icon", "tray|set_icon_as_template",
    "tray|set_icon_with_as_template", "tray|set_menu", "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path", "tray|set_title", "tray|set_tooltip", "tray|set_visible",
    // updater
    "updater|check", "updater|download", "updater|download_and_install", "updater|install",
    // webview
    "webview|get_all_webviews", "webview|internal_toggle_devtools", "webview|webview_position",
    "webview|webview_size",
    // window
    "window|activity_name", "window|available_monitors", "window|current_monitor", "window|cursor_position",
    "window|get_all_windows", "window|inner_position", "window|inner_size", "window|internal_toggle_maximize",
    "window|is_always_on_top", "window|is_closable", "window|is_decorated", "window|is_enabled",
    "window|is_focused", "window|is_fullscreen", "window|is_maximizable", "window|is_maximized",
    "window|is_minimizable", "window|is_minimized", "window|is_resizable", "window|is_visible",
    "window|monitor_from_point", "window|outer_position", "window|outer_size", "window|primary_monitor",
    "window|scale_factor", "window|scene_identifier", "window|theme", "window|title",
};

// Copies the views, not the text. They point at string literals, which live as long as the
// program, so the result can be kept and shared freely.
std::vector<std::string_view> make_granted() {
  std::vector<std::string_view> out;
  out.reserve(kGranted.size());
  for (auto name : kGranted) out.push_back(name);
  return out;
}

}  // namespace

const AppConfig& app_config() {
  static const AppConfig config = make_app_config();
  return config;
}

// Call this only once static initialisation is over: kGranted is itself filled during that phase,
// and whatever the first call finds is kept for the rest of the run.
const std::vector<std::string_view>& granted_commands() {
  static const std::vector<std::string_view> names = make_granted();
  return names;
}

PermissionSet permission_set(const std::filesystem::path& data_dir) {
  PermissionSet set;
  CommandGrant main_grant;
  main_grant.context = ExecutionContext::local;
  main_grant.windows = {"main"};
  for (auto name : granted_commands()) {
    // The key is the prefix plus the listed name, for example "plugin:fs|open". operator[] makes
    // an empty list for a new name, so a name listed twice would carry two equal grants.
    set.allowed["plugin:" + std::string(name)].push_back(main_grant);
  }
  // lexically_normal works on the text alone, so the folder need not exist yet and symbolic links
  // are not resolved. A data directory of /home/u/./a/../b gives the scope
  // /home/u/b/_qavo_storage_.
  set.fs_scope = std::make_shared<FsScope>(
      std::vector<std::filesystem::path>{(data_dir / std::string(kDataFolderName)).lexically_normal()});
  return set;
}

// The checks that can fail come first, before the assets are moved out of the inputs, so an error
// leaves no half-filled context behind.
Result<AppContext> build_generated_context(ContextInputs inputs) {
  AppContext ctx;
  ctx.config = app_config();
  auto version = SemVer::parse(ctx.config.version);
  if (!version) return make_error("the program version does not parse: " + version.error());
  // The emptiness test has to stay on the left, because front() on an empty vector is undefined.
  if (ctx.config.windows.empty() || ctx.config.windows.front().label.empty()) {
    return make_error("the configuration names no window");
  }
  // A relative path would make the file-system scope depend on the working directory.
  if (!inputs.data_dir.is_absolute()) return make_error("the data directory is not absolute");

  ctx.assets = std::move(inputs.assets);
  // Drawn at build time, so no image loader (and no SVG library) is loaded at
  // start. A build whose image did not decode has no icon, which is no reason
  // to refuse to start.
  ctx.window_icon.width = ctx.window_icon.height = kWindowIconSide;
  // Widening the first factor makes the whole product a size_t calculation. A side of 32 copies 32
  // * 32 * 4 = 4096 bytes and leaves out the extra trailing 0; a side of 0 copies an empty range.
  ctx.window_icon.rgba.assign(kWindowIconRgba, kWindowIconRgba + std::size_t{kWindowIconSide} * kWindowIconSide * 4);
  ctx.package.name = ctx.config.product_name;
  ctx.package.version = std::move(*version);
  ctx.package.authors = "tarnel";
  ctx.package.description = "Qavo is time-based 2FA tokens manager";
  ctx.package.package_name = "qavoly";
  ctx.pattern = PagePattern::direct;
  // Only the assets member was moved from the inputs, so data_dir still holds its value here.
  ctx.permissions = permission_set(inputs.data_dir);
  return ctx;
}

Result<AppContext> run_context_thread(ContextInputs inputs) {
  // The optional tells a build that never delivered a result from one that delivered an error; the
  // two are reported differently below.
  std::optional<Result<AppContext>> built;
  // The lambda writes to this function's locals by reference, so the thread has to be joined
  // before they are read or go out of scope.
  auto ran = run_joined_thread(kContextThreadStack, "qavo-context",
                               [&] { built.emplace(build_generated_context(std::move(inputs))); });
  if (!ran) {
    // rfind with position 0 tests only the start of the text. A failure to create the thread is
    // passed on unchanged, while other failures get the common prefix.
    if (!built && ran.error().rfind("unable to create thread", 0) == 0) return Error{ran.error()};
    return make_error("building the application context failed: " + ran.error());
  }
  if (!built) return make_error("building the application context failed");
  if (!built->ok()) return make_error("building the application context failed: " + built->error());
  // Dereferencing the optional gives an lvalue, so without the move the whole context, assets and
  // icon included, would be returned through a copy.
  return std::move(*built);
}

}  // namespace qavo::config
