/*
 * Takes an advisory flock(2) on a directory without ever waiting for it, and returns the directory
 * handle that keeps the lock held.
 */
#include "common/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace mosaicor {

std::expected<UniqueFd, DirLockError> lock_directory(const std::string& path, LockMode mode) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return std::unexpected(DirLockError{.error = IoError::from_errno(errno)});
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, which is reported as
  // in_use.
  const int operation = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (::flock(fd.get(), operation) != 0) {
    const int error = errno;
    return std::unexpected(
        DirLockError{.in_use = error == EWOULDBLOCK, .step = "lock", .error = IoError::from_errno(error)});
  }
  return fd;
}

}  // namespace mosaicor
