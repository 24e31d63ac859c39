// What both transports of the IPC endpoint share once a call has its key
// checked: the access check and the dispatch to the plug-in. Framework-internal.
#pragma once

#include <functional>
#include <string>

#include "framework/ipc/ipc.h"

namespace qavo::ipc {

// The one line about a wrong invoke key (it names neither key).
void warn_wrong_key(const Endpoint& ep);

// The access check, with the framework's own channel fetch, which only our
// own pages may call.
Result<Access> authorize(const Endpoint& ep, const std::string& command, const Caller& caller);

// The access check, then the plug-in's command; `finish` gets the answer once.
void run_call(const Endpoint& ep, const std::string& command, InvokeBody body, http::Headers headers,
              const Caller& caller, std::function<void(InvokeResult)> finish);

}  // namespace qavo::ipc
