// One program per data folder. Two instances writing the same folder each
// believe their own copy of the data, and one of them loses its changes at
// the next start; so the host holds an exclusive lock on the folder for its
// whole life, through a lock file beside the folder (a lock file inside it
// would go with the folder when the page deletes all data).
//
// The lock is an flock(2) on an open file description: the system releases
// it when the process ends, however it ends, so nothing is ever left stale.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/files/unique_fd.h"

namespace qavo {

class DataFolderLock {
 public:
  enum class Outcome {
    held,    // this process holds the folder until it ends
    busy,    // another process holds it
    failed,  // the lock file cannot be made or locked (see error())
  };

  // How long a start waits for an instance that is ending: a restart starts
  // the new instance just before the old one ends.
  static constexpr std::chrono::milliseconds kHandOver{2000};

  // Locks `folder` through the file `folder` + ".lock" in its parent, which
  // is made (0700) when missing; the folder itself is neither made nor
  // touched. Waits up to `patience` while another process holds it.
  static DataFolderLock acquire(const std::filesystem::path& folder, std::chrono::milliseconds patience = kHandOver);

  Outcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& lock_file() const { return lock_file_; }

 private:
  Outcome outcome_ = Outcome::failed;
  std::string error_;
  std::filesystem::path lock_file_;
  UniqueFd fd_;
};

}  // namespace qavo
