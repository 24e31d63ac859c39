/*
 * Takes a call whose key has been checked through the access check to its plug-in command, and
 * brings back one answer. Refusals, unknown names and exceptions end in the same callback as a
 * command's own result. The channel fetch is answered here from the store, without a plug-in. The
 * count of wrong keys lives in the endpoint's shared state, so copies of an endpoint share one
 * limit.
 */
#include "framework/ipc/ipc_dispatch.h"

#include <atomic>

#include "framework/ipc_contract.h"

namespace qavo::ipc {

using nlohmann::json;
namespace contract = ipc_contract;

void warn_wrong_key(const Endpoint& ep) {
  if (!ep.warn || !ep.wrong_key_lines) return;
  WrongKeyLines& lines = *ep.wrong_key_lines;
  const auto now = ep.clock ? ep.clock() : std::chrono::steady_clock::now();
  // The minute starts with the first request after the last window ran out. held_back is not reset
  // here: of 25 requests in one window 10 are written, and the first line of the next window
  // reports the other 15.
  if (!lines.started || now - lines.window_start >= std::chrono::minutes(1)) {
    lines.started = true;
    lines.window_start = now;
    lines.written = 0;
  }
  if (lines.written >= kWrongKeyLinesPerMinute) {
    ++lines.held_back;
    return;
  }
  ++lines.written;
  std::string line = "IPC: dropped a request carrying a wrong invoke key";
  if (lines.held_back > 0) {
    line += " (and " + std::to_string(lines.held_back) + " more not written since the last line)";
    lines.held_back = 0;
  }
  ep.warn(line);
}

// The access check, with the framework's own channel fetch, which only our
// own pages may call.
Result<Access> authorize(const Endpoint& ep, const std::string& command, const Caller& caller) {
  // The fetch command is decided by the origin alone and does not consult ep.access. With no
  // access function set, other commands are refused.
  if (command == kChannelFetchCommand) {
    if (caller.local_origin) return Access{};
  } else if (ep.access) {
    return ep.access(command, caller);
  }
  return make_error("Command " + command + " not allowed by ACL");
}

// The checks after the key and the dispatch, shared by both transports.
void run_call(const Endpoint& ep, const std::string& command, InvokeBody body, http::Headers headers,
              const Caller& caller, std::function<void(InvokeResult)> finish) {
  // Shared by the copies of resolve, and atomic because a command may answer from another thread.
  // The first answer wins.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Resolve resolve = [finish = std::move(finish), once](InvokeResult result) {
    if (once->exchange(true)) return;
    finish(std::move(result));
  };

  auto access = authorize(ep, command, caller);
  if (!access) return resolve(InvokeResult::failure(access.error()));
  if (command == kChannelFetchCommand) {
    auto id = http::header(headers, contract::kChannelMessageHeader);
    // take() removes the message, so repeating a fetch gets the failure below.
    auto text = id && ep.channels ? ep.channels->take(*id) : std::nullopt;
    if (!text) return resolve(InvokeResult::failure("channel message not found"));
    return resolve(InvokeResult::success(json::parse(*text, nullptr, false)));
  }

  auto name = split_command_name(command);
  if (!name) return resolve(InvokeResult::failure(name.error()));
  Plugin* plugin = ep.find_plugin ? ep.find_plugin(name->plugin) : nullptr;
  if (!plugin) return resolve(InvokeResult::failure("plugin " + name->plugin + " not found"));
  const Command* run = plugin->command(name->command);
  if (!run) return resolve(InvokeResult::failure("Command " + name->command + " not found"));

  Invocation call{name->plugin, name->command, std::move(body), std::move(headers), std::move(*access)};
  try {
    (*run)(std::move(call), resolve);
  } catch (const std::exception& e) {
    // If the command had already answered before it threw, `once` drops this second answer.
    resolve(InvokeResult::failure(e.what()));
  }
}

}  // namespace qavo::ipc
