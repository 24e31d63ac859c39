/*
 * Identifies an update package, unpacks a zipped one and works out how its installer is to be
 * started. recognize goes by the leading bytes alone, and unpack_installer writes an archive's
 * entries into a folder and returns the first installer among them. nsis_launch and msi_launch
 * start nothing: they fill a Launch with the program, the plain argument words and the same words
 * as one Windows command line. That line is built by windows_quote and windows_command_line, with
 * msi_property_value adding a second layer of quoting for MSI.
 */
#include "updater/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/files/unique_fd.h"

namespace qavo::updater {
namespace {

namespace fs = std::filesystem;

// Closes without writing anything back, which suits an archive that is only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The basic_ui mode adds no words; the return after the switch covers a value outside the enum.
std::vector<std::string> mode_words_nsis(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui: return {};
    case InstallMode::quiet: return {"/S", "/R"};
    case InstallMode::passive: return {"/P", "/R"};
  }
  return {};
}

std::string mode_word_msi(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui: return "/qb+";
    case InstallMode::quiet: return "/quiet";
    case InstallMode::passive: return "/passive";
  }
  return "/passive";
}

// A relative name of plain components that stays inside its folder.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  // On a POSIX system a backslash is an ordinary character in a name, so the split into parts
  // below would not see it as a separator.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a Windows drive
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == ".." ) return std::nullopt;
    // The trailing slash of a folder entry yields an empty last part. So "a/./b/" becomes "a/b",
    // while "a/../b" has already been refused as a whole rather than resolved.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  // A name such as "./" leaves nothing and would stand for the destination folder itself.
  if (out.empty()) return std::nullopt;
  return out;
}

// Entries made on Unix carry the file mode in the upper 16 bits of the attributes: 0xA1FF0000
// shifts down to 0xA1FF, whose type bits mean a symbolic link.
bool is_link_entry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &system, &attributes) != 0) return false;
  if (system != ZIP_OPSYS_UNIX) return false;
  return S_ISLNK((attributes >> 16) & 0xFFFF);
}

// `budget` is shared by all entries of one archive and counts the bytes that really come out, not
// the sizes the archive states. A failure can leave a partly written target behind.
Result<void> write_entry(zip_t* z, zip_uint64_t index, const fs::path& target, std::uint64_t& budget) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, index, 0));
  if (!file) return make_error("failed to read the update archive: " + std::string(zip_strerror(z)));
  // O_EXCL refuses a target that already exists, so two entries with the same path, or a leftover
  // from an earlier unpacking, end in an error instead of an overwrite.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return make_error("failed to unpack the update archive: " + std::string(std::strerror(errno)));
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return make_error("failed to read the update archive: " + std::string(zip_file_strerror(file.get())));
    if (n == 0) return {};
    // Compared before subtracting, since the unsigned budget would wrap around. With 100 left and
    // reads of 60 and 60, the first leaves 40 and the second is refused unwritten.
    if (static_cast<std::uint64_t>(n) > budget) return make_error("the update archive unpacks to more than the size limit");
    budget -= static_cast<std::uint64_t>(n);
    if (!write_all(fd.get(), std::span(buffer).first(static_cast<std::size_t>(n)))) {
      return make_error("failed to unpack the update archive: " + std::string(std::strerror(errno)));
    }
  }
}

}  // namespace

// A head shorter than a signature cannot match it, so an empty one is unknown. The kinds differ in
// their first byte, so the order of the tests does not matter.
PackageKind recognize(std::span<const std::uint8_t> head) {
  auto starts = [&](std::initializer_list<std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
  };
  if (starts({'P', 'K', 0x03, 0x04}) || starts({'P', 'K', 0x05, 0x06})) return PackageKind::zip;
  if (starts({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::msi;
  if (starts({'M', 'Z'})) return PackageKind::windows_executable;
  if (starts({0x7F, 'E', 'L', 'F'})) return PackageKind::elf;
  return PackageKind::unknown;
}

// Quotes one word so that the usual Windows argument parsing gives it back unchanged. An empty
// word becomes "" because it would otherwise vanish from the line. Backslashes are held back and
// counted until the next character shows whether they must be doubled: one backslash before a
// quote comes out as three and the quote.
std::string windows_quote(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windows_command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += windows_quote(w);
  }
  return out;
}

// Wraps a whole command line as one MSI property value, where a quote inside is written twice. The
// words `a b` and `c` first become "a b" c and then """a b"" c"; no words at all give "".
std::string msi_property_value(const std::vector<std::string>& args) {
  std::string line = windows_command_line(args);
  std::string out = "\"";
  for (char c : line) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Launch nsis_launch(const fs::path& installer, InstallMode mode, const std::vector<std::string>& own_args,
                   const std::vector<std::string>& extra_args) {
  Launch l{installer, mode_words_nsis(mode), {}};
  l.args.push_back("/UPDATE");
  // The application's own arguments and the extra ones follow this word, so the installer's
  // switches have to be added before it.
  l.args.push_back("/ARGS");
  l.args.insert(l.args.end(), own_args.begin(), own_args.end());
  l.args.insert(l.args.end(), extra_args.begin(), extra_args.end());
  l.command_line = windows_command_line(l.args);
  return l;
}

Launch msi_launch(const fs::path& package, InstallMode mode, const std::vector<std::string>& own_args,
                  const std::vector<std::string>& extra_args, const std::optional<std::string>& system_root) {
  Launch l;
  l.program = system_root ? fs::path(*system_root + "\\System32\\msiexec.exe") : fs::path("msiexec.exe");
  l.args = {"/i", package.string(), mode_word_msi(mode), "/promptrestart"};
  l.args.insert(l.args.end(), extra_args.begin(), extra_args.end());
  l.args.push_back("AUTOLAUNCHAPP=True");
  // Must stay the last word: the command line below takes it from the back and leaves it out of
  // the normal quoting, which would put backslashes before its quotes.
  l.args.push_back("LAUNCHAPPARGS=" + msi_property_value(own_args));
  // msiexec reads PROPERTY="value" itself: that word goes in as it stands.
  std::vector<std::string> quoted(l.args.begin(), l.args.end() - 1);
  l.command_line = windows_command_line(quoted) + " " + l.args.back();
  return l;
}

// Unpacks every entry, even after the installer is found. On an error, what was already written
// stays in `into`.
Result<fs::path> unpack_installer(const fs::path& archive, const fs::path& into, const ArchiveLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return make_error("failed to open the update archive: " + text);
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  // A count equal to max_entries is still accepted.
  if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries) {
    return make_error("the update archive holds too many entries");
  }
  std::uint64_t budget = limits.max_total_bytes;
  std::optional<fs::path> installer;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z.get(), i, ZIP_FL_ENC_GUESS);
    if (!raw) return make_error("failed to read the update archive: " + std::string(zip_strerror(z.get())));
    std::string_view name = raw;
    auto relative = safe_entry_path(name);
    if (!relative || is_link_entry(z.get(), i)) {
      return make_error("the update archive has an entry outside its folder: " + std::string(name));
    }
    fs::path target = into / *relative;
    std::error_code ec;
    // The name is not empty here, since safe_entry_path refuses an empty one, so back() is valid.
    if (name.back() == '/') {
      fs::create_directories(target, ec);
      if (ec) return make_error("failed to unpack the update archive: " + ec.message());
      continue;
    }
    // An archive may list a file without listing its folders first.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return make_error("failed to unpack the update archive: " + ec.message());
    if (auto ok = write_entry(z.get(), i, target, budget); !ok) return Error{ok.error()};
    auto ext = relative->extension().string();
    // The first match in archive order wins, at any depth, and the extension is compared in lower
    // case only: Setup.EXE does not count.
    if (!installer && (ext == ".exe" || ext == ".msi")) installer = target;
  }
  if (!installer) return make_error(std::string(kNoBinaryInArchive));
  return *installer;
}

}  // namespace qavo::updater
