#include "framework/gtk/automation.h"

#include "framework/gtk/web_view.h"

namespace qavo::automation {
namespace {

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
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), driven);
}

}  // namespace

bool requested() {
#ifdef QAVO_AUTOMATION
  return g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#else
  return false;
#endif
}

void allow(WebKitWebContext* context, SemVer version, std::function<WebKitWebView*()> view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Sessions end before the context does; the context owns what they share.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new Driven{std::move(version), std::move(view)},
                        [](gpointer data, GClosure*) { delete static_cast<Driven*>(data); }, GConnectFlags{});
}

}  // namespace qavo::automation
