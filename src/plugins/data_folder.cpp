/*
 * Settles which data folder a run uses, locks it and words the message when that fails.
 * `data_directory` comes first and its result goes to `claim`; if the lock is not held, the same
 * lock and directory go to `refusal` or `refusal_dialog`. These three derive the storage folder
 * from the directory in the same way, so they must change together.
 */
#include "plugins/data_folder.h"

#include <cstdio>

#include "config/app_config.h"
#include "framework/files/atomic_file.h"
#include "framework/uri_text.h"
#include "platform/platform.h"
#include "plugins/cli.h"

namespace qavo::plugins::data_folder {

namespace fs = std::filesystem;

std::string printable(const fs::path& path) {
  const std::string& text = path.native();
  if (utf8_valid(text)) return text;
  std::string out;
  // The byte must be unsigned: a negative char would be widened and print as FFFFFFE9 where E9 is
  // meant.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the closing zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

Result<fs::path> data_directory(const std::vector<std::string>& args, platform::Platform& platform) {
  const AppConfig& config = config::app_config();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = "/";
  auto matches = plugins::cli::parse(args, config.plugins["cli"], cwd);
  // A parse error, --help and --version yield no directory here, so the run goes on with the
  // default folder.
  if (auto dir = plugins::cli::data_dir(matches)) {
    if (!utf8_valid(dir->native())) {
      return make_error("the --data-dir path " + printable(*dir) +
                        " is not valid UTF-8; give a data folder whose path is UTF-8 text");
    }
    return *dir;
  }
  auto roaming = platform.roaming_data_dir();
  if (!roaming) return Error{roaming.error()};
  return *roaming / config.identifier;
}

DataFolderLock claim(const fs::path& data_dir) {
  fs::path storage = data_dir / std::string(config::kDataFolderName);
  DataFolderLock lock = DataFolderLock::acquire(storage);
  // Safe only while the folder is ours: another instance's temp file may be
  // a write in progress.
  if (lock.outcome() == DataFolderLock::Outcome::held) remove_leftover_temporaries(storage);
  return lock;
}

std::string refusal(const DataFolderLock& lock, const fs::path& data_dir) {
  fs::path storage = data_dir / std::string(config::kDataFolderName);
  if (lock.outcome() == DataFolderLock::Outcome::busy) {
    return "Qavo is already running with the data folder " + printable(storage) +
           "; only one Qavo at a time can use a data folder.";
  }
  return "the data folder " + printable(storage) + " cannot be locked: " + printable(lock.error());
}

std::string refusal_dialog(const DataFolderLock& lock, const fs::path& data_dir) {
  // A busy folder needs no further advice, so both messages share one text.
  if (lock.outcome() == DataFolderLock::Outcome::busy) return refusal(lock, data_dir);
  fs::path storage = data_dir / std::string(config::kDataFolderName);
  return "Qavo cannot use the data folder " + printable(storage) + ": its lock file could not be made or locked (" +
         printable(lock.error()) +
         "). Nothing in the folder was read or changed. Qavo needs a data folder it can write to: make this one "
         "writable, or start Qavo with --data-dir and another folder.";
}

}  // namespace qavo::plugins::data_folder
