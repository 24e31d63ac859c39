// Runs one function on a new thread with a fixed stack size and waits for it.
// Used for the start-up work that needs a bigger stack than the system default.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "framework/result.h"

namespace qavo {

// Starts `body` on a thread named `name` with a stack of `stack_bytes` and
// joins it. Fails with "unable to create thread with <N>MiB stack: <system
// error>" when the thread cannot start, or with "the thread ended abnormally"
// when `body` throws.
Result<void> run_joined_thread(std::size_t stack_bytes, const std::string& name, std::function<void()> body);

}  // namespace qavo
