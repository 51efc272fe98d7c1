/*
 * Serves a published tree from a local directory, opening every path with openat2 beneath one root
 * descriptor so resolution cannot climb above it. fetch reads a whole regular file up to a size
 * limit. read_range streams a byte range to a sink in 1 MiB pieces, checking the deadline before
 * each piece. link_target reads a symlink through a cached descriptor of its parent. list returns
 * a directory's names sorted. Open and stat failures become unreadable errors, with ENOENT and
 * ENOTDIR marked as missing.
 */
#include "client/directory_transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/expected_macros.h"

namespace mosaicor {
namespace {

// Ranges are read in pieces of this size.
constexpr uint64_t kReadPiece = 1 << 20;

// openat2(2) confined beneath `dir_fd`: a path or link that would leave it
// fails with EXDEV. Interrupted opens are repeated.
int open_beneath(int dir_fd, const char* relative, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // RESOLVE_BENEATH refuses absolute paths and any "..", or link resolution, that would go above
  // dir_fd. RESOLVE_NO_MAGICLINKS also refuses /proc-style magic links; ordinary links that stay
  // inside still resolve.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(syscall(SYS_openat2, dir_fd, relative, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::string cause_of(int err) {
  // openat2 reports an escape as EXDEV, which is described in words here instead of with the
  // system's cross-device text.
  if (err == EXDEV) return "leads outside the directory";
  return IoError::from_errno(err).text;
}

ClientError unreadable(std::string_view relative, int err) {
  // ENOTDIR counts as missing because a path component that is not a directory means the named
  // file cannot exist.
  return ClientError::unreadable(relative, cause_of(err), err == ENOENT || err == ENOTDIR);
}

}  // namespace

ClientResult<std::unique_ptr<DirectoryTransport>> DirectoryTransport::open(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ClientError::io(dir, IoError::from_errno(errno)));
  return std::unique_ptr<DirectoryTransport>(new DirectoryTransport(UniqueFd(fd)));
}

ClientResult<std::pair<UniqueFd, uint64_t>> DirectoryTransport::open_file(
    std::string_view relative) {
  const std::string path(relative);
  // O_NONBLOCK stops a FIFO from blocking the open. The S_ISREG check then refuses it, along with
  // directories and devices.
  UniqueFd fd(open_beneath(root_.get(), path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(unreadable(relative, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return std::unexpected(unreadable(relative, errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ClientError::unreadable(relative, "is not a regular file", false));
  }
  // The size comes from fstat on this same descriptor, so callers size and read the same open
  // file.
  return std::pair(std::move(fd), static_cast<uint64_t>(st.st_size));
}

ClientResult<FetchedFile> DirectoryTransport::fetch(std::string_view relative,
                                                    uint64_t max_bytes) {
  MOSAICOR_ASSIGN_OR_RETURN(auto opened, open_file(relative));
  auto& [fd, size] = opened;
  // The limit is checked before allocating, so an oversized file costs no memory.
  if (size > max_bytes) return std::unexpected(ClientError::too_large(relative, max_bytes));
  FetchedFile file;
  file.bytes.resize(static_cast<size_t>(size));
  // A read failure here is reported as unreadable, never as missing.
  MOSAICOR_RETURN_IF_ERROR(read_exact_at_compat(fd.get(),
                                       {reinterpret_cast<uint8_t*>(file.bytes.data()), file.bytes.size()},
                                       0),
                  [&](const IoError& e) { return ClientError::unreadable(relative, e.text, false); });
  return file;
}

ClientResult<RangeRead> DirectoryTransport::read_range(std::string_view relative, uint64_t offset,
                                                       uint64_t length, const ByteSink& sink) {
  MOSAICOR_ASSIGN_OR_RETURN(auto opened, open_file(relative));
  auto& [fd, size] = opened;
  // offset <= size is tested first, so size - offset cannot wrap and offset + length is never
  // computed. Offset 10 with length UINT64_MAX on a 20-byte file is refused.
  if (offset > size || length > size - offset) {
    return std::unexpected(range_beyond_file(relative, offset, length, size));
  }
  // One buffer, sized to the smaller of length and 1 MiB, is reused for every piece. A zero length
  // allocates nothing and skips the loop.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min(length, kReadPiece)));
  for (uint64_t done = 0; done < length;) {
    if (deadline_passed()) {
      return std::unexpected(ClientError::unreadable(relative, std::string(kDeadlinePassed), false));
    }
    const auto part = std::span(piece).first(static_cast<size_t>(std::min(length - done, kReadPiece)));
    MOSAICOR_RETURN_IF_ERROR(read_exact_at_compat(fd.get(), part, offset + done),
                    [&](const IoError& e) { return ClientError::unreadable(relative, e.text, false); });
    // A sink error ends the read and is returned as it is.
    MOSAICOR_RETURN_IF_ERROR(sink(part));
    done += part.size();
  }
  // Reports the file's full size, not the number of bytes read.
  return RangeRead{size};
}

int DirectoryTransport::directory(const std::string& relative) {
  // The empty path is the root itself, which root_ owns and the cache never holds.
  if (relative.empty()) return root_.get();
  if (auto it = directories_.find(relative); it != directories_.end()) return it->second.get();
  // O_NOFOLLOW makes a final component that is a symlink fail rather than be followed. O_PATH
  // descriptors serve only as bases for the *at calls.
  const int fd = open_beneath(root_.get(), relative.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  // Failures are not cached, so a later call tries again; errno is left set for the caller.
  if (fd < 0) return -1;
  return directories_.emplace(relative, UniqueFd(fd)).first->second.get();
}

ClientResult<std::optional<std::string>> DirectoryTransport::link_target(std::string_view relative) {
  // A path without '/' uses the root as its parent and the whole path as the name.
  const size_t slash = relative.rfind('/');
  const std::string parent(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
  const std::string name(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const int dir_fd = directory(parent);
  if (dir_fd < 0) {
    // A parent that does not exist means there is no link, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(unreadable(relative, errno));
  }
  char target[4096];
  const ssize_t length = readlinkat(dir_fd, name.c_str(), target, sizeof target);
  if (length < 0) {
    // EINVAL means the name exists but is not a symlink; it gives nullopt, as ENOENT does.
    if (errno == EINVAL || errno == ENOENT) return std::nullopt;
    return std::unexpected(unreadable(relative, errno));
  }
  // readlinkat adds no terminator, so the string is built from the returned length.
  return std::string(target, static_cast<size_t>(length));
}

std::optional<std::vector<std::string>> DirectoryTransport::list(std::string_view relative) {
  std::vector<std::string> names;
  const int fd = open_beneath(root_.get(), std::string(relative).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  // Every failure path returns an empty list, never nullopt.
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  // readdir order is unspecified, so the names are sorted to give a stable result.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mosaicor
