// The data folder of a run, settled before the page can touch it: which
// folder it is, that this process alone uses it, and that no interrupted write
// has left a copy of the data beside its files. `host_main` (and host_probe)
// run these steps before the application context is built.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "framework/files/data_folder_lock.h"
#include "framework/result.h"

namespace qavo::platform {
class Platform;
}

namespace qavo::plugins::data_folder {

// The data directory of this run: the data-dir option when it is given and
// not empty, else the app data folder. A data-dir path that is not UTF-8 text
// is refused: the page handles paths as text and could never reach it.
Result<std::filesystem::path> data_directory(const std::vector<std::string>& args, platform::Platform& platform);

// Takes `data_dir`/_qavo_storage_ for this process (see DataFolderLock) and,
// once it is held, removes the leftover temp files of interrupted writes in
// it: such a file is a whole copy of the data that nothing would ever replace.
DataFolderLock claim(const std::filesystem::path& data_dir);

// The one line that says why a claim that is not held ends the start.
std::string refusal(const DataFolderLock& lock, const std::filesystem::path& data_dir);

// What the dialog of a refused start says: the same as the line for a folder
// in use, and for a folder that cannot be locked (a read-only mount, a folder
// where the lock file belongs) why, and what the user can do about it.
std::string refusal_dialog(const DataFolderLock& lock, const std::filesystem::path& data_dir);

// A path for a message: as it is when it is UTF-8 text, else with every byte
// outside plain ASCII written as \xHH.
std::string printable(const std::filesystem::path& path);

}  // namespace qavo::plugins::data_folder
