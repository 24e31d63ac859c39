/*
 * Finds a newer release, downloads its package under a signature check, and turns the verified
 * file into an installer launch or a new program file. check walks the endpoints until one gives a
 * readable manifest, and the Update it returns carries the address and signature that
 * download_package needs. The resulting VerifiedPackage goes to prepare_install when the target is
 * Windows, or to replace_program when it is an ELF file. Nothing is kept between calls except the
 * private folder on disk, which belongs to the caller after a successful download until it is
 * passed to discard.
 */
#include "updater/update_client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "framework/files/atomic_file.h"
#include "framework/files/unique_fd.h"
#include "updater/minisign.h"

namespace qavo::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool is_https(std::string_view address) {
  constexpr std::string_view scheme = "https://";
  if (address.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // holding a non-ASCII byte can be.
    if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
  }
  return true;
}

std::string os_error(int err) { return std::string(std::strerror(err)); }

// The finished file, mapped read-only, for the legacy signature over the bytes.
Result<void> finish_over_file(const minisign::PackageCheck& check, int fd, std::uint64_t size) {
  // An empty file takes this path too, because mmap rejects a length of zero.
  if (!check.needs_whole_package() || size == 0) return check.finish({});
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return make_error("failed to read the update package: " + os_error(errno));
  // The result has to be computed before munmap, since the span points straight into the mapping.
  auto result = check.finish({static_cast<const std::uint8_t*>(map), size});
  ::munmap(map, size);
  return result;
}

}  // namespace

// A missing or wrongly typed "endpoints" or "pubkey" is left empty instead of failing here; check
// refuses an empty endpoint list later. Only a non-object entry or a non-text endpoint is an
// error.
Result<Settings> settings_from_config(const json& entry) {
  Settings s;
  if (!entry.is_object()) return make_error("the updater has no settings");
  if (auto it = entry.find("endpoints"); it != entry.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_string()) return make_error("an updater endpoint is not a text");
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = entry.find("pubkey"); it != entry.end() && it->is_string()) s.pubkey = it->get<std::string>();
  return s;
}

// An absent date or body is written as null, so the object has the same keys for any update.
json metadata(const Update& update, std::uint64_t rid) {
  return json{{"rid", rid},
              {"currentVersion", update.current_version},
              {"version", update.version},
              {"date", update.date ? json(*update.date) : json(nullptr)},
              {"body", update.body ? json(*update.body) : json(nullptr)},
              {"rawJson", update.raw_json}};
}

// There are three outcomes: an error, an empty optional when there is nothing to install, and a
// filled Update.
Result<std::optional<Update>> check(const Settings& settings, const RunningValues& running,
                                    const Transport& transport, const CheckOptions& options) {
  if (settings.endpoints.empty()) return make_error(std::string(kNoEndpoints));
  // The whole list is tested before the first request, so one insecure endpoint fails the check
  // even if it stands last.
  for (const auto& endpoint : settings.endpoints) {
    if (!is_https(endpoint)) return make_error(std::string(kInsecureEndpoint));
  }

  // Holds the latest transport or manifest error for use when no endpoint delivers. A bad status
  // does not touch it, so the general kNoValidRelease text appears only if no such error occurred.
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  json raw;
  for (const auto& endpoint : settings.endpoints) {
    // Declared inside the loop so that a partly received body from a failed endpoint cannot run
    // into the next answer.
    std::string body;
    GetRequest request;
    request.url = manifest_address(endpoint, running);
    request.accept = "application/json";
    request.max_body = kMaxManifestBytes;
    request.too_large = "the update manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
    request.on_chunk = [&body](std::span<const std::uint8_t> chunk) -> Result<void> {
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return {};
    };
    auto head = https_get(transport, request);
    if (!head) {
      last_error = head.error();
      continue;
    }
    // Status 204 is a final "no update": the remaining endpoints are not asked.
    if (head->status == 204) return std::optional<Update>{};
    if (head->status < 200 || head->status > 299) continue;
    // A body that is not JSON fails the check at once, with the reader's text.
    try {
      raw = json::parse(body);
    } catch (const json::exception& e) {
      return make_error(e.what());
    }
    auto read = read_manifest(raw);
    if (!read) {
      last_error = read.error();
      continue;
    }
    manifest = std::move(*read);
    // The first readable manifest decides, even if its version turns out not to be newer.
    break;
  }
  if (!manifest) {
    if (last_error) return make_error(*last_error);
    return make_error(std::string(kNoValidRelease));
  }

  // With running version 2.0.0, a manifest for 1.9.0 counts only if downgrades are allowed. A
  // manifest for 2.0.0+5 counts in neither case, because build metadata has no part in precedence.
  bool newer = options.allow_downgrades ? !same_precedence(manifest->version, running.current_version)
                                        : manifest->version > running.current_version;
  if (!newer) return std::optional<Update>{};

  auto package = choose_package(*manifest, running, options.target);
  if (!package) return Error{package.error()};
  Update u;
  u.current_version = running.current_version.to_string();
  u.version = manifest->version.to_string();
  u.date = manifest->pub_date;
  u.body = manifest->notes;
  u.raw_json = std::move(raw);
  u.package = std::move(*package);
  return std::optional<Update>(std::move(u));
}

// The error_code overload keeps a failed removal from throwing, and its result is dropped. The
// empty test covers a package that never got a folder.
void discard(const VerifiedPackage& package) {
  std::error_code ec;
  if (!package.folder.empty()) fs::remove_all(package.folder, ec);
}

Result<VerifiedPackage> download_package(const Update& update, const std::string& pubkey, const Transport& transport,
                                         const EventSink& events, const fs::path& temp_root,
                                         std::uint64_t max_bytes) {
  // Key and signature are read before anything is fetched: a malformed one
  // fails at once, and nothing is downloaded for a package that cannot pass.
  auto key = minisign::parse_public_key(pubkey);
  if (!key) return Error{key.error()};
  auto signature = minisign::parse_signature(update.package.signature);
  if (!signature) return Error{signature.error()};
  // The returns up to here happen before the folder exists, so they have nothing to clean up;
  // later failures must go through fail.
  if (!is_https(update.package.url)) return make_error(std::string(kInsecurePackage));

  // mkdtemp writes the chosen name over the six X characters in place, which is why the template
  // is a mutable string.
  std::string folder_template = (temp_root / "qavo-update-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return make_error(std::string(kNoTemporaryFolder));
  VerifiedPackage out;
  out.folder = folder_template;
  out.file = out.folder / "package";
  // Callers build the text, errno included, before the call, so the removal inside cannot change
  // the reported error.
  auto fail = [&out](std::string text) -> Result<VerifiedPackage> {
    discard(out);
    return make_error(std::move(text));
  };

  // Opened for reading as well as writing because finish_over_file may map this same descriptor.
  // O_EXCL refuses a name that already exists.
  UniqueFd fd(::open(out.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return fail("failed to create the update package file: " + os_error(errno));

  minisign::PackageCheck check(*key, *signature);
  std::array<std::uint8_t, 8> head_bytes{};
  std::uint64_t size = 0;
  bool started = false;
  auto start = [&](const std::optional<std::uint64_t>& length) {
    if (started) return;
    started = true;
    if (events) events(json{{"event", "Started"}, {"data", {{"contentLength", length ? json(*length) : json(nullptr)}}}});
  };

  GetRequest request;
  request.url = update.package.url;
  request.accept = "application/octet-stream";
  request.max_body = max_bytes;
  request.too_large = "the update package is larger than " + std::to_string(max_bytes) + " bytes";
  request.on_head = [&](const ResponseHead& head) -> Result<void> {
    if (head.status < 200 || head.status > 299) {
      return make_error("Download request failed with status: " + std::to_string(head.status));
    }
    start(head.content_length);
    return {};
  };
  request.on_chunk = [&](std::span<const std::uint8_t> chunk) -> Result<void> {
    // Collects the first eight bytes across chunk borders. With chunks of 3 and 10 bytes, the
    // first fills 0 to 2 and the second, with size at 3, fills 3 to 7. It must therefore run
    // before size grows.
    for (std::size_t i = 0; size + i < head_bytes.size() && i < chunk.size(); ++i) head_bytes[size + i] = chunk[i];
    if (!write_all(fd.get(), chunk)) return make_error("failed to write the update package: " + os_error(errno));
    check.update(chunk);
    size += chunk.size();
    if (events) events(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
    return {};
  };
  auto head = https_get(transport, request);
  if (!head) return fail(head.error());
  // Finished reports the end of the transfer, not of the verification: the sync or signature step
  // below can still fail after it.
  if (events) events(json{{"event", "Finished"}});

  if (::fsync(fd.get()) != 0) return fail("failed to write the update package: " + os_error(errno));
  if (auto ok = finish_over_file(check, fd.get(), size); !ok) return fail(ok.error());
  // Only bytes that really arrived are passed on: a 3-byte file gives a span of 3, without the
  // zero padding.
  out.kind = recognize(std::span(head_bytes).first(std::min<std::uint64_t>(size, head_bytes.size())));
  return out;
}

// Works once per package: the exe and msi cases rename package.file away, and the ZIP case needs
// "unpacked" not to exist yet.
Result<Launch> prepare_install(const VerifiedPackage& package, const RunningValues& running, const Settings& settings,
                               const std::vector<std::string>& own_args,
                               const std::optional<std::string>& system_root) {
  auto renamed = [&](const char* extension) -> Result<fs::path> {
    fs::path target = package.folder / (std::string("installer") + extension);
    std::error_code ec;
    fs::rename(package.file, target, ec);
    if (ec) return make_error("failed to prepare the update package: " + ec.message());
    return target;
  };

  if (running.target != "windows") return make_error(std::string(kInvalidBinaryFormat));

  switch (package.kind) {
    case PackageKind::windows_executable: {
      auto file = renamed(".exe");
      if (!file) return Error{file.error()};
      return nsis_launch(*file, settings.install_mode, own_args, settings.installer_args);
    }
    case PackageKind::msi: {
      auto file = renamed(".msi");
      if (!file) return Error{file.error()};
      return msi_launch(*file, settings.install_mode, own_args, settings.installer_args, system_root);
    }
    case PackageKind::zip: {
      fs::path into = package.folder / "unpacked";
      if (::mkdir(into.c_str(), 0700) != 0) return make_error(std::string(kNoTemporaryFolder));
      auto installer = unpack_installer(package.file, into);
      if (!installer) return Error{installer.error()};
      if (installer->extension() == ".msi") {
        return msi_launch(*installer, settings.install_mode, own_args, settings.installer_args, system_root);
      }
      return nsis_launch(*installer, settings.install_mode, own_args, settings.installer_args);
    }
    default:
      return make_error(std::string(kInvalidBinaryFormat));
  }
}

Result<void> check_replaceable(const fs::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return make_error("Qavo cannot update itself: its program file " + program.string() + " cannot be found");
  }
  fs::path folder = program.parent_path();
  // Creating and renaming files in a folder takes write and search permission on the folder, not
  // on the program file. AT_EACCESS tests the effective user, the one the later writes run as.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return make_error(std::string(kProgramNotReplaceable) + " (" + folder.string() + ")");
  }
  return {};
}

Result<void> replace_program(const VerifiedPackage& package, const fs::path& program) {
  if (package.kind != PackageKind::elf) return make_error(std::string(kInvalidBinaryFormat));
  if (auto ok = check_replaceable(program); !ok) return ok;
  // Read before the write, while the old file still has its mode. The mask and owner bits below
  // turn 0644 into 0744 and 04755 into 0755.
  struct stat program_st {};
  if (::stat(program.c_str(), &program_st) != 0) return make_error("failed to read " + program.string() + ": " + os_error(errno));
  // Executable like the program was, and always by its owner; never set-id.
  const mode_t mode = (program_st.st_mode & 0777) | S_IRWXU;

  UniqueFd fd(::open(package.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return make_error("failed to read the update package: " + os_error(errno));
  struct stat st {};
  // An empty package is refused here, as it could be neither mapped nor run.
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return make_error(std::string(kInvalidBinaryFormat));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return make_error("failed to read the update package: " + os_error(errno));
  // The mapping is the source of the write, so it has to stay until this call has returned.
  auto written = write_file_atomically(program, std::span(static_cast<const std::uint8_t*>(map), size), mode);
  ::munmap(map, size);
  if (!written) return make_error("failed to install the update: " + written.error());
  return {};
}

}  // namespace qavo::updater
