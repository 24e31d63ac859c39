#include "framework/gtk/web_view.h"

#include "framework/glib_ptr.h"

namespace qavo::web_view {
namespace {

// Set on the view while its tooltip belongs to a page that is gone.
constexpr char kTooltipStale[] = "qavo-tooltip-stale";

void on_address_changed(GObject* view, GParamSpec*, gpointer) {
  g_object_set_data(view, kTooltipStale, GINT_TO_POINTER(1));
  // Asked again now, and told there is nothing to show, GTK takes the tooltip down.
  gtk_widget_trigger_tooltip_query(GTK_WIDGET(view));
}

gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (!g_object_get_data(G_OBJECT(view), kTooltipStale)) return FALSE;  // the engine answers
  // The engine's own answer would be the old page's text.
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

gboolean on_pointer_moved(GtkWidget* view, GdkEventMotion*, gpointer) {
  // The engine now looks at what is under the pointer, before GTK asks again.
  g_object_set_data(G_OBJECT(view), kTooltipStale, nullptr);
  return FALSE;
}

}  // namespace

bool navigation_allowed(std::string_view uri, const OriginConfig& origin) {
  const std::string prefix = origin.page_origin() + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string script_message_text(WebKitJavascriptResult* result) {
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (!value) return "null";
  if (jsc_value_is_string(value)) {
    glib::CharPtr s(jsc_value_to_string(value));
    return s ? s.get() : "";
  }
  glib::CharPtr s(jsc_value_to_json(value, 0));
  return s ? s.get() : "null";
}

void describe_session(WebKitAutomationSession* session, const SemVer& version) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "qavo");
  webkit_application_info_set_version(info, static_cast<guint64>(version.major), static_cast<guint64>(version.minor),
                                      static_cast<guint64>(version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
}

void drop_tooltip_on_page_change(WebKitWebView* view) {
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_address_changed), nullptr);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_pointer_moved), nullptr);
}

}  // namespace qavo::web_view
