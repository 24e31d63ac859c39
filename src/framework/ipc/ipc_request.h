// Parsing of a command request on the IPC scheme: the command name from the
// address, the body by its content type, and the headers every request must
// carry (invoke key, Origin, the two callback ids), with texts that name the
// offending header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http.h"
#include "framework/plugin.h"
#include "framework/result.h"

namespace qavo::ipc {

// What a request's address and headers say, checked before its body is read.
struct RequestHead {
  std::string command;        // "plugin:fs|write_text_file"
  std::string content_type = "application/octet-stream";  // application/json or application/octet-stream
  std::string invoke_key;
  std::string origin;
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
};

Result<RequestHead> parse_head(const http::Request& request);
// The arguments by the content type: raw bytes, or JSON (an empty JSON body is {}).
Result<InvokeBody> parse_body(const RequestHead& head, const http::Bytes& body);

// Equal keys, in time that depends only on the expected key's length.
bool same_key(std::string_view given, std::string_view expected);

// Whether an Origin is one of the program's own schemes on the local host.
bool is_local_origin(std::string_view origin);

// A callback id: decimal digits of an unsigned 32-bit number.
std::optional<std::uint32_t> parse_decimal_id(std::string_view text);

}  // namespace qavo::ipc
