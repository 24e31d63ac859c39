// The update client: the check against the update service and the download,
// verification and preparation of a package. Plain functions over injected
// transport settings, so every rule is tested against a local service.
//
//   check(...)            manifest -> newer release with its package, or none
//   download_package(...) GET -> a private temporary file, with events, checked
//                         against the signature as it arrives; removed on failure
//   prepare_install(...)  recognizes the verified package and builds the launch
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.h"
#include "updater/https_get.h"
#include "updater/installer.h"
#include "updater/manifest.h"

namespace qavo::updater {

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kInsecurePackage = "The update package address must use a secure protocol like `https`.";

// Bounds of what the service may send.
inline constexpr std::uint64_t kMaxManifestBytes = 4ull << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// The updater's settings from the configuration record.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
};

// Reads the "updater" entry of the plug-in settings.
Result<Settings> settings_from_config(const nlohmann::json& entry);

struct CheckOptions {
  std::optional<std::string> target;  // the one platform key to look for
  bool allow_downgrades = false;      // any other version counts as an update
};

// A release newer than the running one, with everything its download needs.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::json raw_json;
  PackageRef package;
};

// The metadata the page receives for an update kept under `rid`.
nlohmann::json metadata(const Update& update, std::uint64_t rid);

Result<std::optional<Update>> check(const Settings& settings, const RunningValues& running,
                                    const Transport& transport, const CheckOptions& options = {});

// One download event: {"event": "Started", "data": {"contentLength": n|null}},
// {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}.
using EventSink = std::function<void(const nlohmann::json& event)>;

// A downloaded package whose signature passed; its folder is private (0700)
// and removed again by `discard`.
struct VerifiedPackage {
  std::filesystem::path folder;
  std::filesystem::path file;
  PackageKind kind = PackageKind::unknown;
};

void discard(const VerifiedPackage& package);

// Downloads into a new folder under `temp_root` and verifies. On any failure
// nothing of the download is left behind.
Result<VerifiedPackage> download_package(const Update& update, const std::string& pubkey, const Transport& transport,
                                         const EventSink& events, const std::filesystem::path& temp_root,
                                         std::uint64_t max_bytes = kMaxPackageBytes);

// What to start for a verified Windows package; `own_args` are the program's
// arguments less its path. A Windows executable is an NSIS installer, an MSI
// package goes to msiexec, a ZIP archive is unpacked and its first exe or msi
// taken. On Linux nothing is prepared: the package replaces the program.
Result<Launch> prepare_install(const VerifiedPackage& package, const RunningValues& running, const Settings& settings,
                               const std::vector<std::string>& own_args,
                               const std::optional<std::string>& system_root);

// Linux: an update replaces the program's own file, so the user must be able
// to change the folder it is in. A program installed by the system (in
// /usr/bin, say) is updated the way it was installed; the text says so.
Result<void> check_replaceable(const std::filesystem::path& program);

// Linux: writes the verified ELF package over `program` as one step (a file
// beside it in the same folder, synced, executable like the program, renamed
// over it, the folder synced). On failure `program` is unchanged and nothing
// is left beside it. The package itself stays for the caller to discard.
Result<void> replace_program(const VerifiedPackage& package, const std::filesystem::path& program);

}  // namespace qavo::updater
