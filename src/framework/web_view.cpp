/*
 * Helpers between the web view and the host: a navigation test by origin prefix, script messages
 * turned into text, and the application info for an automation session.
 */
#include "framework/web_view.h"

#include "framework/glib_ptr.h"

namespace qavo::web_view {

bool navigation_allowed(std::string_view uri, const OriginConfig& origin) {
  // Without the closing slash, a longer host name that merely begins with the origin's text would
  // match too.
  const std::string prefix = origin.page_origin() + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string script_message_text(WebKitJavascriptResult* result) {
  JSCValue* value = result ? webkit_javascript_result_get_js_value(result) : nullptr;
  if (!value) return "null";
  // A string arrives as its bare text, without JSON quotes; other values are serialized.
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
  // The session holds its own reference, so ours is dropped.
  webkit_application_info_unref(info);
}

}  // namespace qavo::web_view
