// The floor for the start-up benchmark: a bare GTK window with one web view
// loading a minimal page from a custom scheme (secure, CORS-enabled), served
// from the same kind of embedded table. Nothing else: no plug-ins, no bridge,
// no settings beyond WebKit's defaults.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "assets/asset_handler.h"
#include "assets/asset_table.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  qavo::http::Request r;
  r.method = "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  auto* answer = new qavo::http::Response(qavo::assets::serve_asset(qavo::assets::embedded_assets(), r));
  GBytes* bytes = g_bytes_new_with_free_func(answer->body.data(), answer->body.size(),
                                             [](gpointer p) { delete static_cast<qavo::http::Response*>(p); }, answer);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  std::string type = *qavo::http::header(answer->headers, "Content-Type");
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "qavo", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qavo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qavo");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 800);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qavo://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
