#include "framework/freed_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qavo::freed_memory {
namespace {

// Set in the started image only, so that it does not start again.
constexpr const char* kStarted = "QAVO_FREED_MEMORY_OVERWRITTEN";
// glibc fills every freed block (perturb), and no freed block waits in a thread's
// cache, which that fill skips. Tunables are read only when a program starts.
constexpr const char* kTunables = "glibc.malloc.perturb=165:glibc.malloc.tcache_count=0";

}  // namespace

void overwrite_on_free(char** argv) {
  if (std::getenv(kStarted)) {
    unsetenv(kStarted);
    return;
  }
  // The caller's own tunables stay; a program started by this one (a restart)
  // already has these.
  std::string tunables = std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "";
  if (tunables.find(kTunables) == std::string::npos) tunables += (tunables.empty() ? "" : ":") + std::string(kTunables);
  setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  // The engine's own allocator frees without overwriting; this has it use the
  // system's. The engine's processes inherit both settings.
  setenv("Malloc", "1", 1);
  setenv(kStarted, "1", 1);
  // Started by its own path, so that the process keeps its name ("exe" otherwise).
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    execv(path, argv);
  }
  execv("/proc/self/exe", argv);
  unsetenv(kStarted);
  std::fputs("qavo: freed memory is not overwritten (the program could not start itself again)\n", stderr);
}

}  // namespace qavo::freed_memory
