/*
 * Wraps the directory-relative system calls that build the output tree as std::expected results,
 * turning errno into an IoError at the call that failed. for_each_entry walks a directory through
 * its own stream, and remove_all_at recurses through it to delete a tree. rename_at and
 * link_unnamed fall back to older calls when a flag or capability is refused.
 */
#include "common/dir_ops.h"

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/expected_macros.h"

namespace mosaicor {

// errno is read here, so this must wrap the failing call directly, before anything else can change
// errno.
std::expected<void, IoError> check_call(int rc) {
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<UniqueFd, IoError> open_at(int dir_fd, const char* name, int flags, mode_t mode) {
  const int fd = retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_dir_at(int dir_fd, const char* name) {
  return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
}

std::expected<void, IoError> make_dir_at(int dir_fd, const char* name) {
  return check_call(::mkdirat(dir_fd, name, 0777));
}

std::expected<void, IoError> flush(int fd) {
  return check_call(retry_on_eintr([&] { return ::fsync(fd); }));
}

std::expected<void, IoError> flush_file_system(int fd) { return check_call(::syncfs(fd)); }

std::expected<bool, IoError> status_at(int dir_fd, const char* name, struct stat* st) {
  if (::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<struct stat, IoError> status_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

std::expected<void, IoError> rename_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to, unsigned flags) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return {};
  // Only RENAME_NOREPLACE on its own falls back to renameat when the flag is refused with EINVAL;
  // other flags, such as an exchange, report the error.
  if (errno == EINVAL && flags == RENAME_NOREPLACE) {
    return check_call(::renameat(from_dir, from.c_str(), to_dir, to.c_str()));
  }
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<void, IoError> link_unnamed(int fd, int dir_fd, const char* name) {
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return {};
  // Without the capability AT_EMPTY_PATH asks for, the fd's /proc entry
  // serves.
  if (errno != ENOENT && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
  // AT_SYMLINK_FOLLOW makes linkat link the open file this /proc entry points to, not the entry
  // itself.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return check_call(::linkat(AT_FDCWD, proc.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW));
}

std::expected<void, IoError> hard_link_at(int from_dir, const char* from, int to_dir, const char* to) {
  return check_call(::linkat(from_dir, from, to_dir, to, 0));
}

std::expected<void, IoError> make_link_at(const std::string& target, int dir_fd, const char* name) {
  return check_call(::symlinkat(target.c_str(), dir_fd, name));
}

std::expected<std::optional<std::string>, IoError> read_link_at(int dir_fd, const char* name) {
  std::array<char, PATH_MAX> target;
  const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
  if (n >= 0) return std::string(target.data(), static_cast<size_t>(n));
  // readlinkat fails with EINVAL when the entry is not a link, and that becomes the empty
  // optional.
  if (errno == EINVAL) return std::nullopt;
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<void, IoError> for_each_entry(int dir_fd, const EntryVisitor& visit) {
  // Reopening "." gives the DIR stream its own descriptor and read position, leaving the caller's
  // dir_fd as it was.
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd listing, open_dir_at(dir_fd, "."));
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  // Once fdopendir succeeds the stream owns the descriptor, so it is released here and closed only
  // by closedir.
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, tells
    // the two apart after the loop.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Where d_type is unknown, fstatat without following links decides, and a failed stat counts
    // as not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    MOSAICOR_RETURN_IF_ERROR(visit(entry->d_name, is_dir));
  }
  if (errno != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> remove_all_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
  // unlink gives EISDIR on Linux and EPERM under POSIX for a directory; only these two lead to
  // emptying and removing it.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
  {
    MOSAICOR_ASSIGN_OR_RETURN(UniqueFd dir, open_dir_at(dir_fd, name));
    // Each entry goes through this same function whatever is_dir says, so subdirectories are
    // emptied recursively.
    MOSAICOR_RETURN_IF_ERROR(for_each_entry(dir.get(), [&](const char* child, bool) {
      return remove_all_at(dir.get(), child);
    }));
  }
  return check_call(::unlinkat(dir_fd, name, AT_REMOVEDIR));
}

IoError unexpected_file_type() {
  IoError error = IoError::from_errno(EINVAL);
  error.text = "not a regular file, link or directory";
  return error;
}

}  // namespace mosaicor
