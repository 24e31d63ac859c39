/*
 * Builds the script text that the host runs in a page: callback calls with an answer, the bridge
 * scripts with their key, and the host facts. Runtime values enter as decimal numbers or through
 * script_json, while the contract's constants are inserted as they stand.
 */
#include "framework/ipc/ipc_script.h"

#include "framework/ipc_contract.h"

namespace qavo::ipc {
namespace {

using nlohmann::json;
namespace contract = ipc_contract;

// The bytes 1, 2 and 255 become new Uint8Array([1,2,255]).buffer, so the script takes up to four
// characters for each byte.
std::string bytes_script(const http::Bytes& bytes) {
  std::string out = "new Uint8Array([";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]).buffer";
}

}  // namespace

std::string json_text(const json& value) {
  // Characters outside ASCII stay as UTF-8. Invalid UTF-8 is replaced, where the default handler
  // would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A JSON value as page script text: ASCII only, so no character can end the
// script early.
std::string script_json(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string callback_script(std::uint32_t id, const json& value) {
  return "window." + std::string(contract::kBridgeGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         script_json(value) + ");";
}

std::string bytes_callback_script(std::uint32_t id, const http::Bytes& bytes) {
  return "window." + std::string(contract::kBridgeGlobal) + ".runCallback(" + std::to_string(id) + ", " +
         bytes_script(bytes) + ");";
}

namespace {

std::string with_contract_and_key(std::string_view script, std::string_view invoke_key) {
  // Appended rather than `"(" + std::string(script) + ...`: GCC 12 takes the literal put in
  // front for an overlapping copy (-Wrestrict, a false alarm).
  std::string call(1, '(');
  // The result reads (script)(contract, "key"); so the script must be a single function expression
  // without a closing semicolon.
  call.append(script).append(")(").append(contract::kContractJson).append(", ");
  call.append(script_json(std::string(invoke_key))).append(");");
  return call;
}

}  // namespace

std::string bridge_user_script(std::string_view invoke_key) {
  return with_contract_and_key(contract::kBridgeScript, invoke_key);
}

std::string bridge_relay_script(std::string_view invoke_key) {
  return with_contract_and_key(contract::kBridgeRelayScript, invoke_key);
}

std::string host_facts_script(unsigned cores) {
  const json facts = {{"cores", cores}};
  // The test runs in the page, so a document of another scheme or host returns before the property
  // is defined. location.protocol includes the colon, hence the one added here.
  return "(function () {\n"
         "  if (window.location.protocol !== " + script_json(std::string(contract::kPageScheme) + ":") +
         " || window.location.hostname !== " + script_json(std::string(contract::kPageHost)) + ") return;\n"
         "  Object.defineProperty(window, " + script_json(std::string(contract::kHostFactsGlobal)) +
         ", { value: Object.freeze(" + script_json(facts) + ") });\n"
         "})();";
}

}  // namespace qavo::ipc
