#include "manifest/src/publish.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/src/file_io.h"

namespace mosaicor {
namespace {

// A stale temporary of an earlier process with the same id is stepped over
// rather than reused, up to this many times.
constexpr int kTemporaryNameAttempts = 100;

std::expected<UniqueFd, IoError> open_directory(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<void, IoError> flush(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }

  const std::string& name() const { return name_; }
  void keep() { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

}  // namespace

std::expected<void, IoError> publish_file_durably(const std::string& dir, const std::string& name,
                                                  std::span<const uint8_t> bytes) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  auto dir_fd = open_directory(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());

  // O_EXCL so that the bytes never land in a file some other writer holds.
  std::string temporary_name;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
    temporary_name = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), attempt);
    do {
      fd = ::openat(dir_fd->get(), temporary_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));
  UniqueFd file(fd);
  TemporaryFile temporary(dir_fd->get(), temporary_name);

  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (auto flushed = flush(file.get()); !flushed) return flushed;
  if (auto closed = file.close(); !closed) return closed;
  if (::renameat(dir_fd->get(), temporary.name().c_str(), dir_fd->get(), name.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  temporary.keep();
  // The rename is durable only once the directory entry is.
  return flush(dir_fd->get());
}

std::expected<void, IoError> sync_file_system(const std::string& dir) {
  auto dir_fd = open_directory(dir);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  if (::syncfs(dir_fd->get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace mosaicor
