/*
 * Keeps the engine's inspector variables out of the environment and, when a driver may take part,
 * connects a web context to it. An allowed context announces each session, which is then described
 * and handed a view through one shared record. The variables must be dropped before the engine
 * starts.
 */
#include "framework/gtk/automation.h"

#include <string>
#include <vector>

#include "framework/gtk/web_view.h"

namespace qavo::automation {
namespace {

constexpr std::string_view kInspectorFamily = "WEBKIT_INSPECTOR";
constexpr std::string_view kDriverVariable = "WEBKIT_INSPECTOR_SERVER";

#ifdef QAVO_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

// Owned by the context's signal connection, whose destroy notify deletes it; sessions borrow the
// raw pointer.
struct Driven {
  SemVer version;
  std::function<WebKitWebView*()> view;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Driven*>(data)->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* driven = static_cast<Driven*>(data);
  web_view::describe_session(session, driven->version);
  // Connected as the session starts, so the handler is in place when the driver asks for a view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), driven);
}

}  // namespace

// Passing data() as a C string works because the view spans a whole literal.
bool requested() { return kAutomationBuild && g_getenv(kDriverVariable.data()) != nullptr; }

// The build kind is a parameter, so either build can answer for both.
bool dropped_at_start(std::string_view name, bool automation_build) {
  if (!name.starts_with(kInspectorFamily)) return false;
  return !(automation_build && name == kDriverVariable);
}

void drop_listener_variables() {
  std::vector<std::string> dropped;
  gchar** names = g_listenv();
  for (gchar** name = names; name && *name; ++name) {
    if (dropped_at_start(*name, kAutomationBuild)) dropped.emplace_back(*name);
  }
  g_strfreev(names);
  for (const std::string& name : dropped) g_unsetenv(name.c_str());
}

void allow(WebKitWebContext* context, SemVer version, std::function<WebKitWebView*()> view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Sessions end before the context does; the context owns what they share.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new Driven{std::move(version), std::move(view)},
                        [](gpointer data, GClosure*) { delete static_cast<Driven*>(data); }, GConnectFlags{});
}

}  // namespace qavo::automation
