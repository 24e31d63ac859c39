/*
 * Builds the web context and the content manager in one pass over the setup. The profile folders
 * come first, then the context on top of them, the two schemes, the accepted certificates, and
 * last the scripts and message handlers. The failures it checks for return an error at once, and
 * the smart pointers release what was made so far. Afterwards the engine calls in through the
 * registered schemes and through on_script_message.
 */
#include "framework/gtk/web_context.h"

#include "framework/files/atomic_file.h"
#include "framework/gtk/web_view.h"

namespace qavo {
namespace {

// With cors set, script from another origin may read the text. The IPC fallback needs that because
// the page calls it across schemes; the fallback for the page's own origin does not.
http::Response plain(int status, std::string_view text, bool cors) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  if (cors) r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.body.assign(text.begin(), text.end());
  return r;
}

using MessageText = std::function<void(const std::string&)>;

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handler = static_cast<MessageText*>(data);
  // An empty handler is skipped, since calling an empty std::function throws, here into the
  // engine's signal code.
  if (*handler) (*handler)(web_view::script_message_text(result));
}

}  // namespace

Result<WebContext> create_web_context(WebContextSetup setup) {
  const std::filesystem::path& profile = setup.profile;
  if (auto r = create_folders(profile / "data", 0700); !r) return Error{r.error()};
  if (auto r = create_folders(profile / "cache", 0700); !r) return Error{r.error()};
  auto manager = glib::adopt(webkit_website_data_manager_new(
      "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(),
      nullptr));
  WebContext out;
  out.context = glib::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  if (!out.context) return make_error("the web context cannot be created");

  const OriginConfig& origin = setup.origin;
  http::Handler assets = std::move(setup.assets);
  if (!assets) {
    assets = [](const http::Request&) { return plain(503, "the page is not part of this build", false); };
  }
  // label_of is passed as a copy because the IPC registration below needs it as well.
  scheme::register_sync(out.context.get(), origin.page_scheme, std::move(assets), setup.label_of);
  http::AsyncEndpoint ipc = std::move(setup.ipc);
  if (!ipc.handle) {
    // An admit left in place could answer or drop a request ahead of this fallback.
    ipc.admit = nullptr;
    ipc.handle = [](http::Request, http::Reply reply) { reply(plain(500, "no IPC endpoint in this build", true)); };
  }
  scheme::register_async(out.context.get(), origin.ipc_scheme, std::move(ipc), setup.label_of);

  for (const auto& trusted : setup.trusted_certificates) {
    GError* error = nullptr;
    auto certificate = glib::adopt(g_tls_certificate_new_from_file(trusted.pem.c_str(), &error));
    if (!certificate) {
      std::string why = error ? error->message : "unreadable";
      g_clear_error(&error);
      return make_error("the certificate for " + trusted.host + " cannot be read: " + why);
    }
    webkit_web_context_allow_tls_certificate_for_host(out.context.get(), certificate.get(), trusted.host.c_str());
  }

  out.content = glib::adopt(webkit_user_content_manager_new());
  const std::string allow = origin.page_origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  auto add_script = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list,
                                                 nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(out.content.get(), script);
    // The content manager keeps a reference of its own, so ours is given up here.
    webkit_user_script_unref(script);
  };
  for (const auto& source : setup.scripts) add_script(source, nullptr);
  for (const auto& source : setup.host_world_scripts) add_script(source, kHostScriptWorld);
  for (auto& [name, handler] : setup.message_handlers) {
    // The detail after "::" limits the connection to messages for this name. It is connected
    // before the name is registered, so no message can arrive without a listener. The closure owns
    // the MessageText and deletes it when the connection goes.
    std::string signal = "script-message-received::" + name;
    g_signal_connect_data(out.content.get(), signal.c_str(), G_CALLBACK(on_script_message),
                          new MessageText(std::move(handler)),
                          [](gpointer data, GClosure*) { delete static_cast<MessageText*>(data); }, GConnectFlags{});
    // Registered in the default world, the handler would answer every frame
    // of every origin in the view, and the engine does not say which frame a
    // message came from.
    if (!webkit_user_content_manager_register_script_message_handler_in_world(out.content.get(), name.c_str(),
                                                                              kHostScriptWorld)) {
      return make_error("the message handler " + name + " cannot be registered");
    }
  }
  return out;
}

}  // namespace qavo
