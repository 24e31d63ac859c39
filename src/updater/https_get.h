// GET over HTTPS with libcurl, for the update service. Only https is spoken,
// for the first address and for every redirect; certificates and host names
// are always verified. The body is handed on in chunks and bounded in size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "framework/result.h"

namespace qavo::updater {

struct Transport {
  std::string user_agent;
  // Extra request headers (name, value), sent before our own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Whole-request limit; 0 = none.
  long timeout_ms = 0;
  // The certificate authorities to trust instead of the system's. Only test
  // builds set it (their local update service has a certificate made at test time).
  std::optional<std::string> ca_file;
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

struct GetRequest {
  std::string url;
  std::string accept;
  std::uint64_t max_body = 0;  // a longer body fails the request
  std::string too_large;       // the failure text for that
  // Called once, before the first chunk (or after the request for an empty
  // body). Returning an error ends the request with that error.
  std::function<Result<void>(const ResponseHead&)> on_head;
  // Each chunk of a body whose head was accepted.
  std::function<Result<void>(std::span<const std::uint8_t>)> on_chunk;
};

// The head of the final answer, after the body has been delivered; or the
// error: ours (from a callback or a limit), or the HTTP client's text.
Result<ResponseHead> https_get(const Transport& transport, const GetRequest& request);

}  // namespace qavo::updater
