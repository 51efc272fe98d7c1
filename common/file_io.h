#ifndef MOSAICOR_COMMON_FILE_IO_H_
#define MOSAICOR_COMMON_FILE_IO_H_

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <string>

#include "common/io_error.h"

namespace mosaicor {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and reports what close(2) said.
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// A second handle on what `fd` is open on (close-on-exec).
std::expected<UniqueFd, IoError> duplicate(int fd);

// Sets the modification time of the file open as `fd`, leaving its access
// time as it is.
std::expected<void, IoError> set_modification_time(int fd, const struct timespec& time);

// Repeats `call` while it fails with EINTR; returns its last result.
template <typename Call>
auto retry_on_eintr(Call&& call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

// Opens read-only (O_CLOEXEC).
std::expected<UniqueFd, IoError> open_read_only(const std::string& path);
// Creates or truncates for writing with mode 0666 before the umask.
std::expected<UniqueFd, IoError> create_truncate(const std::string& path);

// The file's length from its metadata.
std::expected<uint64_t, IoError> len_compat(int fd);

// Reads from `offset` until `buffer` is full or the file ends; the count read.
// Interrupted and short reads are retried.
std::expected<size_t, IoError> read_up_to_at(int fd, std::span<uint8_t> buffer, uint64_t offset);

// Fills `buffer` with exactly buffer.size() bytes read at `offset`, without
// moving the file position. Interrupted reads are repeated and short reads
// continued; end of file before the buffer is full is "failed to fill whole
// buffer".
std::expected<void, IoError> read_exact_at_compat(int fd, std::span<uint8_t> buffer,
                                                  uint64_t offset);

// Writes all of `data` at the current position. Interrupted writes are
// repeated and partial writes continued; a write that accepts nothing is
// "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::span<const uint8_t> data);

// Reads a whole file into memory.
std::expected<std::string, IoError> read_whole_file(const std::string& path);
// The same for an open file, from its start, whatever its position.
std::expected<std::string, IoError> read_whole_file(int fd);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_FILE_IO_H_
