/*
 * Connects WebKit's scheme requests to the http value types. Both register functions build an
 * Entry for register_entry, which wraps its handler and hands the Entry to WebKit as the scheme's
 * user data. For each request on_request converts the head and passes it to serve with a reply
 * function. That function lets the first answer through, brings it to the main thread and has
 * finish turn it into a WebKit response.
 */
#include "framework/gtk/scheme.h"

#include <libsoup/soup.h>

#include <atomic>
#include <memory>

#include "framework/glib_ptr.h"
#include "framework/gtk/request_body.h"
#include "framework/worker_pool.h"

namespace qavo::scheme {
namespace {

// Owned by the scheme's registration, whose destroy function deletes it; on_request only borrows
// it.
struct Entry {
  http::AsyncEndpoint endpoint;
  LabelOf label_of;
};

// Bodies of the synchronous schemes (the page's own origin sends none worth
// the name) are bounded all the same.
constexpr std::size_t kSyncBodyLimit = 1024 * 1024;

void finish(WebKitURISchemeRequest* request, http::Response response) {
  // The body moves to the heap so that GLib can wrap it without a copy. The free function deletes
  // the vector with the last reference to the bytes, and the stream holds one, so data is still
  // valid when its size is read below.
  auto* data = new http::Bytes(std::move(response.body));
  glib::BytesPtr bytes(g_bytes_new_with_free_func(
      data->data(), data->size(), [](gpointer p) { delete static_cast<http::Bytes*>(p); }, data));
  auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(data->size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (auto type = http::header(response.headers, "Content-Type")) {
    webkit_uri_scheme_response_set_content_type(answer.get(), type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

// Converts the head only: the body stays empty for serve to fill in, and without label_of the
// window label stays empty too.
http::Request convert(WebKitURISchemeRequest* request, const Entry& entry) {
  http::Request out;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  out.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  out.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          static_cast<http::Headers*>(data)->emplace_back(name, value);
        },
        &out.headers);
  }
  if (entry.label_of) out.window = entry.label_of(webkit_uri_scheme_request_get_web_view(request));
  return out;
}

http::Response internal_error() {
  http::Response r;
  r.status = 500;
  r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}};
  const std::string text = "internal error";
  r.body.assign(text.begin(), text.end());
  return r;
}

void on_request(WebKitURISchemeRequest* raw, gpointer data) {
  const Entry& entry = *static_cast<Entry*>(data);
  auto request = glib::Object<WebKitURISchemeRequest>::ref(raw);
  // One answer at most; an answer from another thread is brought back to
  // the main thread, where WebKit must be called.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Holds a reference to the request, so an answer may come long after on_request has returned.
  // Copies share one flag, so a handler that replies and then throws cannot have the request
  // finished a second time by the 500.
  auto reply = [request, answered](http::Response response) {
    if (answered->exchange(true)) return;
    if (g_main_context_is_owner(g_main_context_default())) {
      finish(request.get(), std::move(response));
    } else {
      post_to_main([request, response = std::move(response)]() mutable {
        finish(request.get(), std::move(response));
      });
    }
  };
  glib::Object<GInputStream> body = glib::adopt(webkit_uri_scheme_request_get_http_body(raw));  // transfer full
  try {
    // The catch below covers what is thrown before serve returns, for example by label_of or
    // admit. A handler that runs after an asynchronous body read is past this frame and relies on
    // the catch in register_entry.
    serve(entry.endpoint, convert(raw, entry), body.get(), reply);
  } catch (...) {
    reply(internal_error());
  }
}

void register_entry(WebKitWebContext* context, const std::string& scheme, Entry* entry) {
  // Handlers answer with values; anything thrown past them becomes a 500
  // instead of ending the program.
  entry->endpoint.handle = [handle = std::move(entry->endpoint.handle)](http::Request request, http::Reply reply) {
    try {
      // reply is passed as a copy, so the catch below still has one to answer with.
      handle(std::move(request), reply);
    } catch (...) {
      reply(internal_error());
    }
  };
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, entry,
                                         [](gpointer p) { delete static_cast<Entry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace

void register_sync(WebKitWebContext* context, const std::string& scheme, http::Handler handler, LabelOf label_of) {
  http::AsyncEndpoint endpoint;
  // No admit is set, so the body is read, up to the limit, before the handler runs. What the
  // handler throws passes through here to the wrapper in register_entry.
  endpoint.handle = [handler = std::move(handler)](http::Request request, http::Reply reply) {
    reply(handler(request));
  };
  endpoint.body_limit = kSyncBodyLimit;
  register_entry(context, scheme, new Entry{std::move(endpoint), std::move(label_of)});
}

void register_async(WebKitWebContext* context, const std::string& scheme, http::AsyncEndpoint endpoint,
                    LabelOf label_of) {
  register_entry(context, scheme, new Entry{std::move(endpoint), std::move(label_of)});
}

}  // namespace qavo::scheme
