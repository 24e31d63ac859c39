/*
 * Runs one blocking GET through a libcurl easy handle. https_get sets the options and calls
 * curl_easy_perform, which hands the body to on_write piece by piece on the same thread. A libcurl
 * callback can only signal that it stopped, so the error text is kept in the shared Transfer and
 * read back once perform returns. see_head runs from the first write and again after the transfer,
 * so the head is judged before any body byte is passed on, and also when there is no body.
 */
#include "updater/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qavo::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Lives on the stack of https_get for one perform; `curl` and `request` are borrowed and not freed
// here.
struct Transfer {
  CURL* curl = nullptr;
  const GetRequest* request = nullptr;
  bool head_seen = false;
  ResponseHead head;
  std::uint64_t received = 0;
  std::optional<std::string> failure;  // ours, when a callback stopped the transfer
};

// libcurl reports -1 when the length is unknown, as in a chunked reply; content_length then stays
// empty instead of becoming a huge unsigned number.
ResponseHead head_of(CURL* curl) {
  ResponseHead head;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  return head;
}

// The flag is set before on_head runs, so a second call does nothing even if the first one failed.
// An announced length equal to max_body passes; one byte more fails before on_head is called.
Result<void> see_head(Transfer& t) {
  if (t.head_seen) return {};
  t.head_seen = true;
  t.head = head_of(t.curl);
  if (t.request->max_body && t.head.content_length && *t.head.content_length > t.request->max_body) {
    return make_error(t.request->too_large);
  }
  if (t.request->on_head) return t.request->on_head(t.head);
  return {};
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (auto ok = see_head(t); !ok) {
    t.failure = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted before delivery, because the announced length may be absent. With max_body 10 and two
  // chunks of 6, the first is delivered and the second fails at 12 without reaching on_chunk.
  t.received += n;
  if (t.request->max_body && t.received > t.request->max_body) {
    t.failure = t.request->too_large;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t.request->on_chunk) {
    if (auto ok = t.request->on_chunk({reinterpret_cast<const std::uint8_t*>(data), n}); !ok) {
      t.failure = ok.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<ResponseHead> https_get(const Transport& transport, const GetRequest& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return make_error("the HTTP client could not be started");
  CURL* c = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};

  // https only, also after a redirect; verification stays at its (strict) default,
  // set again here so that no build can weaken it by accident.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, transport.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Bodies arrive as sent: no transparent decompression that could outgrow the limits.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // A server that stops sending ends the request instead of holding it forever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  if (transport.timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, transport.timeout_ms);
  if (request.max_body) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, transport.user_agent.c_str());

  curl_slist* list = nullptr;
  for (const auto& [name, value] : transport.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  list = curl_slist_append(list, ("Accept: " + request.accept).c_str());
  // libcurl keeps the pointer to the list, not a copy, so this owner has to outlive the perform
  // below.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  Transfer t;
  t.curl = c;
  t.request = &request;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, which would only say that writing failed.
  if (t.failure) return make_error(*t.failure);
  if (rc == CURLE_FILESIZE_EXCEEDED) return make_error(request.too_large);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    return make_error("error sending request for url (" + request.url + "): " + text);
  }
  // An empty body never reaches on_write, so the head is judged here; otherwise this is a no-op. A
  // status such as 404 is no error at this level: it is returned in the head.
  if (auto ok = see_head(t); !ok) return Error{ok.error()};
  return t.head;
}

}  // namespace qavo::updater
