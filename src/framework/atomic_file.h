// Replacing a file so that a crash at any moment leaves either the old or the
// new content, never a mix: temp file in the same folder, fsync, rename over
// the target, fsync of the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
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

// Creates `folder` and its missing parents; folders it creates get `mode`.
Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace qavo
