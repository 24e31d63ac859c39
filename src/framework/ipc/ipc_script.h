// The scripts the host runs in the page: a callback with its value, and the
// page bridge and its relay to inject. Values are written as ASCII JSON, so no
// text can end a script early.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/http.h"

namespace qavo::ipc {

// A JSON value as text (invalid UTF-8 replaced), and as page script text.
std::string json_text(const nlohmann::json& value);
std::string script_json(const nlohmann::json& value);

// The script that runs callback `id` in the page with a JSON value.
std::string callback_script(std::uint32_t id, const nlohmann::json& value);

// The same with raw bytes, handed to the page as an ArrayBuffer.
std::string bytes_callback_script(std::uint32_t id, const http::Bytes& bytes);

// The page bridge as the user script to inject, with the run's key inside.
std::string bridge_user_script(std::string_view invoke_key);

// Its relay to the message handler, for the host's own script world, with the key.
std::string bridge_relay_script(std::string_view invoke_key);

// The user script that hands our page the facts it cannot learn itself, as a frozen
// object under the contract's host-facts global: `cores`, the processors the program
// may use.
std::string host_facts_script(unsigned cores);

}  // namespace qavo::ipc
