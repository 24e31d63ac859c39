/*
 * Answers a call that arrives as one JSON text by running a script in the calling window. Size,
 * shape, key and callback ids are checked in that order, and a text failing one of these gets no
 * answer. From then on failures reach the page through its error callback. The call itself goes
 * through run_call, and its result returns by way of to_main.
 */
#include "framework/ipc/ipc.h"

#include "framework/ipc/ipc_dispatch.h"
#include "framework/ipc_contract.h"

namespace qavo::ipc {

using nlohmann::json;
namespace contract = ipc_contract;

void handle_message(const Endpoint& ep, const std::string& text, const std::string& window,
                    std::function<void(std::string)> run_script) {
  // The bridge sends none longer; one that is would cost many times its size once parsed.
  if (text.size() > kMaxBodyBytes) return;
  // Parsing without exceptions gives a discarded value for bad text, which the object test also
  // turns away.
  json message = json::parse(text, nullptr, false);
  if (!message.is_object()) return;  // not ours to answer: there is no callback to run
  // Looked up with contains first, because operator[] would insert a missing member.
  const auto* key = message.contains(contract::kInvokeKeyMember) ? &message[std::string(contract::kInvokeKeyMember)] : nullptr;
  if (!key || !key->is_string() || !same_key(key->get_ref<const std::string&>(), ep.invoke_key)) {
    warn_wrong_key(ep);
    return;
  }
  // Accepts whole numbers from 0 to 4294967295; -1, 1.5, "7" and 4294967296 give nothing.
  auto id_of = [&](const char* member) -> std::optional<std::uint32_t> {
    const auto it = message.find(member);
    if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
    auto v = it->get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  auto callback = id_of("callback");
  auto error = id_of("error");
  if (!callback || !error) return;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    run_script(callback_script(*error, "missing command name in the message"));
    return;
  }

  http::Headers headers;
  if (auto options = message.find("options"); options != message.end() && options->is_object()) {
    if (auto h = options->find("headers"); h != options->end() && h->is_object()) {
      for (const auto& [name, value] : h->items()) {
        // Header values are text, so the number 5 becomes "5" and true becomes "true".
        headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
  }
  // A missing payload and a null one both become {}; other values pass unchanged.
  json payload = message.value("payload", json::object());
  if (payload.is_null()) payload = json::object();

  // The page's script message handler only exists in our own page.
  Caller caller{window, window, true, std::string(contract::kPageOrigin)};
  // Copied, since the command may answer after this function has returned and `ep` is only a
  // reference.
  auto to_main = ep.to_main;
  run_call(ep, cmd->get<std::string>(), std::move(payload), std::move(headers), caller,
           [to_main, run_script, callback = *callback, error = *error](InvokeResult result) {
             // The page registered two callbacks; the outcome picks which one runs.
             std::uint32_t id = result.ok ? callback : error;
             const auto* bytes = std::get_if<http::Bytes>(&result.value);
             std::string script = bytes ? bytes_callback_script(id, *bytes)
                                        : callback_script(id, std::get<json>(result.value));
             auto send = [run_script, script = std::move(script)] { run_script(script); };
             if (to_main) to_main(send);
             else send();
           });
}

}  // namespace qavo::ipc
