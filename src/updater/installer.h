// What a verified package is, and how it is started: recognition by content,
// the unpacking of a ZIP archive, and the installers' command lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/result.h"

namespace qavo::updater {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kNoBinaryInArchive = "binary for the current target not found in the archive";
inline constexpr std::string_view kNoTemporaryFolder = "failed to create temporary directory";
inline constexpr std::string_view kProgramNotReplaceable =
    "Qavo cannot update itself: it is installed in a folder this user cannot change. "
    "Install the new version the way Qavo was installed";

enum class PackageKind { zip, windows_executable, msi, elf, unknown };

// From the package's first bytes (eight are enough).
PackageKind recognize(std::span<const std::uint8_t> head);

// How the installers are asked to run; the settings default to passive.
enum class InstallMode { basic_ui, quiet, passive };

// A program to start and its arguments (argv[1..]); `command_line` is the
// same as the one parameter text a Windows installer is started with.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string command_line;
};

// NSIS: the mode's words, "/UPDATE", "/ARGS", this program's own arguments,
// then the extra installer arguments. The installer itself is run.
Launch nsis_launch(const std::filesystem::path& installer, InstallMode mode,
                   const std::vector<std::string>& own_args, const std::vector<std::string>& extra_args);

// MSI: "/i", the package, the mode's word, "/promptrestart", the extra
// arguments, "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="<own arguments>", run by
// msiexec.exe of %SYSTEMROOT%\System32 (plain "msiexec.exe" without SYSTEMROOT).
Launch msi_launch(const std::filesystem::path& package, InstallMode mode, const std::vector<std::string>& own_args,
                  const std::vector<std::string>& extra_args, const std::optional<std::string>& system_root);

// One word of a Windows command line, quoted the way the C run time splits
// it again (a word without blanks or quotes stays as it is).
std::string windows_quote(const std::string& word);
// The words joined with single spaces, each quoted as above.
std::string windows_command_line(const std::vector<std::string>& words);
// The arguments as an MSI property value: the command line, with every
// double quote doubled, between double quotes.
std::string msi_property_value(const std::vector<std::string>& args);

// Limits of an archive: a package is an installer and a few files, never more.
struct ArchiveLimits {
  std::uint64_t max_entries = 4096;
  std::uint64_t max_total_bytes = 2ull << 30;
};

// Unpacks `archive` into the empty folder `into` and returns the first entry
// (in archive order) whose extension is "exe" or "msi". Entries that would
// leave the folder (absolute names, "..", links) fail the whole unpacking.
Result<std::filesystem::path> unpack_installer(const std::filesystem::path& archive,
                                               const std::filesystem::path& into,
                                               const ArchiveLimits& limits = {});

}  // namespace qavo::updater
