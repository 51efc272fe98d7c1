#ifndef MOSAICOR_COMMON_DIR_LOCK_H_
#define MOSAICOR_COMMON_DIR_LOCK_H_

#include <expected>
#include <string>

#include "common/file_io.h"
#include "common/io_error.h"

namespace mosaicor {

// The lock on an output directory. A bake holds it exclusively for its
// whole run; a publish holds it shared, so that the release it reads stays
// the one on disk; a local prune holds it exclusively, so that it never
// deletes packs a running bake has written but not yet named. It is never
// waited for, and the kernel drops it when its holder dies, however it dies.
enum class LockMode { kShared, kExclusive };

struct DirLockError {
  // Another process holds the lock: the directory is in use.
  bool in_use = false;
  // "open" or "lock": the step that failed.
  const char* step = "open";
  IoError error;
};

// Opens the directory `path` and takes its lock in `mode`; the lock lasts
// as long as the returned handle.
std::expected<UniqueFd, DirLockError> lock_directory(const std::string& path, LockMode mode);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_DIR_LOCK_H_
