/*
 * Turns the head and body of an IPC request into checked values, and holds the key, id and origin
 * tests. parse_head goes through address, content type, key, Origin and callback ids in turn and
 * stops at the first fault, whose text becomes the error. parse_body relies on the content type
 * having passed parse_head: whatever is not application/octet-stream it reads as JSON.
 */
#include "framework/ipc/ipc_request.h"

#include <charconv>

#include "framework/ipc_contract.h"
#include "framework/uri_text.h"

namespace qavo::ipc {
namespace {

using nlohmann::json;
namespace contract = ipc_contract;

// Strips spaces and tabs only; other control characters stay and later fail the token test.
std::string trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A slash is not a token character, so "a/b/c" fails as a media type: its subtype would be "b/c".
bool is_token(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "type/subtype" of a Content-Type, lower-case, or nothing when it does not parse.
std::optional<std::string> media_type(std::string_view value) {
  // Parameters are cut off: "Application/JSON; charset=utf-8" ends up as "application/json".
  // Without a semicolon find gives npos and the whole value is kept.
  std::string essence = trim(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!is_token(std::string_view(essence).substr(0, slash)) ||
      !is_token(std::string_view(essence).substr(slash + 1))) {
    return std::nullopt;
  }
  return ascii_lowered(essence);
}

}  // namespace

std::optional<std::uint32_t> parse_decimal_id(std::string_view text) {
  // Ten digits always fit in 64 bits, so from_chars below cannot overflow and its result needs no
  // test. 4294967295 is accepted, 4294967296 is not; leading zeros are allowed, so "007" is 7.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

namespace {

// An absolute URL's scheme and what follows, enough to tell an origin apart.
bool parses_as_url(std::string_view text) {
  auto colon = text.find(':');
  // Something must stand on both sides of the colon. The Origin "null", which browsers send for
  // opaque origins, has no colon and is refused.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  char first = text[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would count
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

Result<std::string> required(const http::Headers& headers, std::string_view name) {
  auto value = http::header(headers, name);
  if (!value) return make_error("missing header " + std::string(name));
  return *value;
}

Result<std::uint32_t> required_id(const http::Headers& headers, std::string_view name) {
  auto value = required(headers, name);
  if (!value) return Error{value.error()};
  auto id = parse_decimal_id(*value);
  if (!id) return make_error("invalid header " + std::string(name) + ": not a decimal callback id");
  return *id;
}

}  // namespace

Result<RequestHead> parse_head(const http::Request& request) {
  RequestHead out;

  std::string_view uri = request.uri;
  // Cut before the path is looked for and decoded, so a query is not taken into the command, while
  // an encoded %3F stays part of it.
  uri = uri.substr(0, uri.find_first_of("?#"));
  auto scheme_end = uri.find("://");
  std::string_view path;
  if (scheme_end != std::string_view::npos) {
    auto slash = uri.find('/', scheme_end + 3);
    if (slash != std::string_view::npos) path = uri.substr(slash + 1);
  }
  out.command = percent_decode(path);
  if (out.command.empty()) return make_error("missing command name in the request address");

  // Without the header, content_type keeps its default, application/octet-stream.
  if (auto type_header = http::header(request.headers, "Content-Type")) {
    auto parsed = media_type(*type_header);
    if (!parsed) return make_error("unknown content type");
    out.content_type = *parsed;
  }
  if (out.content_type != "application/octet-stream" && out.content_type != "application/json") {
    return make_error("content type " + out.content_type + " is not supported (only application/json and "
                      "application/octet-stream)");
  }

  // Only the header's presence is required here; the key is not compared.
  auto key = required(request.headers, contract::kInvokeKeyHeader);
  if (!key) return Error{key.error()};
  out.invoke_key = *key;

  auto origin = required(request.headers, "Origin");
  if (!origin) return Error{origin.error()};
  if (!parses_as_url(*origin)) return make_error("invalid header Origin: not a URL");
  out.origin = *origin;

  auto callback = required_id(request.headers, contract::kCallbackHeader);
  if (!callback) return Error{callback.error()};
  out.callback = *callback;
  auto error = required_id(request.headers, contract::kErrorHeader);
  if (!error) return Error{error.error()};
  out.error = *error;
  return out;
}

Result<InvokeBody> parse_body(const RequestHead& head, const http::Bytes& body) {
  if (head.content_type == "application/octet-stream") return InvokeBody(body);
  // Tested before parsing, as empty text is not valid JSON. An empty octet-stream body has already
  // been returned as empty bytes.
  if (body.empty()) return InvokeBody(json::object());
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return make_error("the request body is not valid JSON");
  return InvokeBody(std::move(value));
}

bool same_key(std::string_view given, std::string_view expected) {
  // Every byte of the expected key is read whatever the given one holds.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  // A byte missing from the given key counts as 0. Bits are only ever added to diff, so a
  // difference in length, set above, cannot be cancelled by later bytes.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  // An empty expected key matches nothing, not even an empty given one.
  return diff == 0 && !expected.empty();
}

bool is_local_origin(std::string_view origin) {
  for (std::string_view scheme : {contract::kPageScheme, contract::kIpcScheme}) {
    std::string local = std::string(scheme) + "://" + std::string(contract::kPageHost);
    // The whole origin must match, ignoring case and allowing one final slash. A port added after
    // the host makes it foreign.
    if (ascii_lowered(origin) == local || ascii_lowered(origin) == local + "/") return true;
  }
  return false;
}

}  // namespace qavo::ipc
