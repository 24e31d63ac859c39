/*
 * Looks up headers without regard to letter case and builds the plain-text answers for a body that
 * is too large or cannot be read.
 */
#include "framework/http.h"

#include <algorithm>
#include <cctype>

namespace qavo::http {

std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The sizes must match first, because std::equal gets no end for name and would read past a
    // shorter one.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // tolower takes no negative values except EOF, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

namespace {

Response plain_text(int status, std::string text) {
  Response r;
  r.status = status;
  // Without it the engine turns the answer into a network error and the page
  // never sees the text.
  r.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}};
  r.body.assign(text.begin(), text.end());
  return r;
}

// Only whole multiples are shortened: 1048576 becomes "1 MiB", 1572864 stays "1572864 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Response body_too_large(std::size_t limit) {
  return plain_text(413, "payload too large: the request body is over the limit of " + size_text(limit));
}

Response body_unreadable(std::string_view reason) {
  return plain_text(500, "the request body could not be read: " + std::string(reason));
}

}  // namespace qavo::http
