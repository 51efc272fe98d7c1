/*
 * Implements the descriptor owner and the path-based file calls: close-on-exec opens, positional
 * reads and whole writes that repeat interrupted calls and continue short ones, and whole-file
 * reads. read_up_to_at underlies both read_exact_at_compat and read_whole_file, and failures come
 * back as IoError values.
 */
#include "common/file_io.h"

#include "common/expected_macros.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mosaicor {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self check, a self-move would close the descriptor it then keeps.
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
  // An EINTR from close is not reported: the descriptor is already released, so it is never closed
  // twice.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

std::expected<UniqueFd, IoError> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(copy);
}

std::expected<void, IoError> set_modification_time(int fd, const struct timespec& time) {
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, time};
  if (::futimens(fd, times) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<UniqueFd, IoError> open_read_only(const std::string& path) {
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> create_truncate(const std::string& path) {
  const int fd = retry_on_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<uint64_t, IoError> len_compat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

std::expected<size_t, IoError> read_up_to_at(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  size_t done = 0;
  // A return of 0 is end of file and stops early; e.g. a 10-byte buffer at offset 95 of a 100-byte
  // file returns 5.
  while (done < buffer.size()) {
    const ssize_t n = retry_on_eintr([&] {
      return ::pread(fd, buffer.data() + done, buffer.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::expected<void, IoError> read_exact_at_compat(int fd, std::span<uint8_t> buffer,
                                                  uint64_t offset) {
  MOSAICOR_ASSIGN_OR_RETURN(const size_t done, read_up_to_at(fd, buffer, offset));
  if (done < buffer.size()) return std::unexpected(IoError::unexpected_eof());
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // A write that accepts nothing would otherwise loop forever.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<std::string, IoError> read_whole_file(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, open_read_only(path));
  return read_whole_file(fd.get());
}

std::expected<std::string, IoError> read_whole_file(int fd) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint64_t len, len_compat(fd));
  std::string out;
  // For a file whose size holds, the first read fills this buffer and one more read into 4096
  // added bytes finds the end.
  out.resize(len);
  size_t done = 0;
  // Read until end of file rather than trusting the length alone: the file may
  // change size while it is read.
  for (;;) {
    // Growing by 4096 bytes lets a file longer than fstat said be read to its end; a reported
    // length of 0 starts with a 4096-byte read.
    if (done == out.size()) out.resize(out.size() + 4096);
    const std::span<uint8_t> rest(reinterpret_cast<uint8_t*>(out.data()) + done, out.size() - done);
    MOSAICOR_ASSIGN_OR_RETURN(const size_t n, read_up_to_at(fd, rest, done));
    done += n;
    // read_up_to_at only stops short at end of file, so a short count ends the loop.
    if (n < rest.size()) break;
  }
  out.resize(done);
  return out;
}

}  // namespace mosaicor
