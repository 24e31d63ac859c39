// The few system facilities the host needs, behind one interface, so the rest
// of the host (and its tests) does not depend on the operating system.
// `current()` is the implementation for this system (linux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "framework/result.h"

namespace qavo::platform {

// What the updater needs to pick and run a package for this system.
struct UpdateTarget {
  std::string target;        // "linux"
  std::string arch;          // "x86_64"
  std::string install_kind;  // "appimage"
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Fills `out` from the system's cryptographic random source.
  virtual Result<void> random_bytes(std::span<std::uint8_t> out) = 0;

  // The per-user roaming application-data folder ($XDG_DATA_HOME, else
  // ~/.local/share). Absolute; not created.
  virtual Result<std::filesystem::path> roaming_data_dir() = 0;

  // Starts `program` with `args` (argv[1..]) as a new process, without a
  // shell; does not wait for it.
  virtual Result<void> spawn(const std::filesystem::path& program,
                             const std::vector<std::string>& args) = 0;

  // Starts a verified installer package (a system whose updates come as
  // installers). On Linux an update replaces the program file instead, and
  // nothing downloaded is ever started from where it was downloaded.
  virtual Result<void> start_installer(const std::filesystem::path& package,
                                       const std::vector<std::string>& args) = 0;

  virtual UpdateTarget update_target() const = 0;

  // A modal message to the user when no window can be shown (title + text),
  // when there is a display to show it on; it returns once the user has
  // closed it. The caller writes its own line on the error stream.
  virtual void task_dialog(const std::string& title, const std::string& text) = 0;

  // The running program's own executable.
  virtual Result<std::filesystem::path> current_executable() = 0;

  // The file an update replaces: the running executable, or the image file
  // it was started from when it runs out of a mounted AppImage.
  virtual Result<std::filesystem::path> installed_program() { return current_executable(); }
};

Platform& current();

// The processors this process may run on (its CPU affinity, which `taskset` or a
// container narrows), at least 1. The web view's own count is the machine's, and an
// engine may round it up, so the page is told this one.
unsigned usable_cores();

}  // namespace qavo::platform
