// The application context: everything that makes the host a given program,
// built once before the window exists and read-only afterwards (it may be read
// from any thread). The framework only defines its shape; the values come from
// the program's configuration (config/).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.h"
#include "framework/ipc/acl.h"
#include "updater/semver.h"

namespace qavo {

// One window of the configuration. Sizes are logical pixels.
struct WindowConfig {
  std::string label;           // "main"
  std::string url;             // page path on the local origin, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> x;        // none: the system places the window
  std::optional<int> y;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
};

// The page's local origin and the IPC endpoint, as schemes of the web view.
struct OriginConfig {
  std::string page_scheme;     // "qavo"
  std::string host;            // "localhost"
  std::string ipc_scheme;      // "ipc"
  std::string page_origin() const { return page_scheme + "://" + host; }
  // Absolute address of a page path: "index.html" -> "qavo://localhost/index.html".
  std::string page_url(const std::string& path) const;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: no policy header, no policy element
  bool freeze_prototype = false;
  bool asset_protocol = false;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;             // text form, parsed into PackageInfo::version
  std::string identifier;          // names the app data folder
  std::vector<WindowConfig> windows;
  OriginConfig origin;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  SecurityConfig security;
  std::vector<std::string> bundle_icons;
  // Settings per plug-in name, in insertion order.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();

  const WindowConfig* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Straight-alpha RGBA, rows top to bottom.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The asset table binding: how the page's own origin is answered.
struct AssetBinding {
  http::Handler handler;
};

enum class PagePattern { direct };

struct AppContext {
  AppConfig config;
  AssetBinding assets;
  Icon window_icon;
  PackageInfo package;
  PagePattern pattern = PagePattern::direct;
  PermissionSet permissions;
};

}  // namespace qavo
