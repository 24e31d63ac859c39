// Replacing a file so that a crash at any moment leaves either the old or the
// new content, never a mix: temp file in the same folder, fsync, rename over
// the target, fsync of the folder.
//
// The temp file is named "." + the file's name + ".qavo-tmp-" + six letters or
// digits; only names of that form are ever taken for leftovers.
// A kill between its making and the rename leaves it behind, so whoever owns
// a folder clears such leftovers at start (remove_leftover_temporaries).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "framework/result.h"

namespace qavo {

// Writes `bytes` to `file` atomically with permissions `mode`. The folder must
// exist. On failure the old file (if any) is untouched and no temp file stays.
Result<void> write_file_atomically(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                                   mode_t mode = 0600);
inline Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view text,
                                          mode_t mode = 0600) {
  return write_file_atomically(
      file, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

// The same in the folder open as `folder` (an O_PATH handle will do), for the
// name `name` in it: the temp file is made and renamed relative to that
// handle, so the write lands in that folder whatever its path turns into
// meanwhile. A link at `name` is replaced, never followed. Errors name `name`.
Result<void> write_file_atomically_at(int folder, const std::string& name, std::span<const std::uint8_t> bytes,
                                      mode_t mode = 0600);

// Whether `name` has the form of this writer's temp files.
bool is_atomic_temp_name(std::string_view name);

// Removes the regular files directly in `folder` whose names have the temp
// form (never below it, never a link or a folder). A missing folder is
// nothing to do. Returns how many were removed.
int remove_leftover_temporaries(const std::filesystem::path& folder);

// Creates `folder` and its missing parents; folders it creates get `mode`.
Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace qavo
