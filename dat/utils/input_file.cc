/*
 * Opens an input path read-only, then uses fstat to accept only a regular file and clears the
 * non-blocking flag the open needed. When the path is something else, kind_of names what it is for
 * the error text. file_stamp takes device, inode, size and modification time from fstat, so two
 * stamps of the same descriptor compare equal only if none of these changed.
 */
#include "dat/utils/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>


namespace mosaicor {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO or pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "another kind of file";
}

}  // namespace

std::expected<UniqueFd, IoError> open_input_file(const std::string& path) {
  int raw;
  // A signal arriving during the open makes it fail with EINTR; the open is simply tried again.
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  UniqueFd fd(raw);

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    // No system call failed here, so the errno field is 0 and the message alone says why.
    return std::unexpected(IoError{IoError::Kind::kOs, 0,
                                   fmt::format("not a regular file ({})", kind_of(st.st_mode))});
  }
  // Reads of a regular file never block anyway; the flag only served the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Either failing call leaves its own errno, which is the one reported.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

std::expected<FileStamp, IoError> file_stamp(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return FileStamp{.device = static_cast<uint64_t>(st.st_dev),
                   .inode = static_cast<uint64_t>(st.st_ino),
                   .size = static_cast<uint64_t>(st.st_size),
                   .modified_s = static_cast<int64_t>(st.st_mtim.tv_sec),
                   .modified_ns = static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace mosaicor
