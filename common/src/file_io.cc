/*
 * Wraps POSIX file calls: UniqueFd owns one descriptor and closes it when reset or replaced, the
 * open helpers retry on EINTR and set close-on-exec, and the read and write loops repeat until
 * every byte is moved, turning errno, a zero-byte write or an early end of file into IoError
 * values; read_whole_file combines them to load a file into a string.
 */
#include "common/src/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mosaicor {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, reset would close the descriptor before release could hand it back.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, IoError> UniqueFd::close() {
  const int fd = release();
  // release runs first, so the object gives up the descriptor even when close fails; an EINTR from
  // close is not reported and close is not retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<UniqueFd, IoError> open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> create_truncate(const std::string& path) {
  return create_truncate_at(AT_FDCWD, path.c_str());
}

std::expected<UniqueFd, IoError> create_truncate_at(int dir_fd, const char* name) {
  int fd;
  do {
    // New files ask for mode 0666, which the process umask narrows.
    fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<uint64_t, IoError> len_compat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, IoError> read_exact_at_compat(int fd, std::span<uint8_t> buffer,
                                                  uint64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A pread of 0 bytes before the buffer is full means the file ended early.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, IoError> read_whole_file(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(fd.error());
  auto len = len_compat(fd->get());
  if (!len) return std::unexpected(len.error());
  std::string out;
  out.resize(*len);
  size_t done = 0;
  // Read until end of file rather than trusting the length alone: the file may
  // change size while it is read.
  for (;;) {
    // The buffer grows by 4096 bytes whenever it fills, so growth since fstat is still read; e.g.
    // a 10-byte file fills 10, grows to 4106, read returns 0, and the final resize trims back to
    // 10.
    if (done == out.size()) out.resize(out.size() + 4096);
    const ssize_t n = ::read(fd->get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace mosaicor
