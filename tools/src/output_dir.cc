/*
 * Creates and opens output directories as descriptors, so children are made relative to an open
 * directory with mkdirat and openat. Files are written there without following a symlink at the
 * final name. Every fallible call becomes a validation error naming the operation and path.
 * write_file_in rewrites existing files in place and trims them. publish_manifest calls
 * sync_file_system on the output before publish_file_durably writes manifest.json.
 */
#include "tools/src/output_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "manifest/src/publish.h"

namespace mosaicor {
namespace {

ToolError failed(std::string_view what, std::string_view path, const IoError& error) {
  return ToolError::validation(fmt::format("{} {}: {}", what, quoted_form(path), error.text));
}

std::expected<UniqueFd, IoError> open_dir_at(int parent, const char* name, int extra_flags) {
  int fd;
  // openat is retried while a signal interrupts it.
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_file_in(const OutputDir& dir, const std::string& name,
                                              int extra_flags) {
  int fd;
  do {
    // O_NOFOLLOW makes the open fail if the name is a symlink, rather than writing through it.
    fd = ::openat(dir.fd.get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<void, IoError> cut_to_length(int fd, uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string OutputDir::child_path(std::string_view name) const { return join_path(path, name); }

ToolResult<OutputDir> create_output_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories reports no error when the path already exists as a directory, so reruns
  // into the same output are accepted.
  if (ec) return std::unexpected(failed("create output dir", path, IoError::from_errno(ec.value())));
  auto fd = open_dir_at(AT_FDCWD, path.c_str(), 0);
  if (!fd) return std::unexpected(failed("create output dir", path, fd.error()));
  return OutputDir{std::move(*fd), path};
}

ToolResult<OutputDir> open_subdir(const OutputDir& parent, std::string_view name,
                                  std::string_view what) {
  const std::string child = std::string(name);
  const std::string full = parent.child_path(name);
  // EEXIST is accepted, so a rerun reuses directories made by an earlier one.
  if (::mkdirat(parent.fd.get(), child.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(failed(what, full, IoError::from_errno(errno)));
  }
  // O_NOFOLLOW here refuses a symlink standing where the subdirectory should be.
  auto fd = open_dir_at(parent.fd.get(), child.c_str(), O_NOFOLLOW);
  if (!fd) return std::unexpected(failed(what, full, fd.error()));
  return OutputDir{std::move(*fd), full};
}

std::expected<UniqueFd, IoError> create_file_in(const OutputDir& dir, const std::string& name) {
  return open_file_in(dir, name, O_TRUNC);
}

ToolResult<void> write_file_in(const OutputDir& dir, const std::string& name,
                               std::span<const uint8_t> bytes) {
  // Not truncated on open: a file already there normally holds these very
  // bytes and may be named by a manifest already published. Overwriting it in
  // place, and cutting it to length only once every byte is written, keeps it
  // whole even when this write fails.
  // A new file, the common case, costs no more than open, write and close.
  bool existed = false;
  // O_EXCL comes first so a new file is known to be new; only EEXIST falls back to opening the
  // existing file.
  auto file = open_file_in(dir, name, O_EXCL);
  if (!file && file.error().code == EEXIST) {
    existed = true;
    file = open_file_in(dir, name, 0);
  }
  if (!file) return std::unexpected(failed("write", dir.child_path(name), file.error()));
  auto written = write_all(file->get(), bytes);
  // Only an existing file needs trimming: if it held 100 bytes and 80 are written, bytes 80 to 99
  // remain until ftruncate cuts it to 80.
  if (written && existed) written = cut_to_length(file->get(), bytes.size());
  // Close errors are kept, so a failed close reports the write as failed.
  if (written) written = file->close();
  if (!written) return std::unexpected(failed("write", dir.child_path(name), written.error()));
  return {};
}

ToolResult<void> publish_manifest(const std::string& output_dir, std::string_view json) {
  const std::string manifest_path = join_path(output_dir, "manifest.json");
  // The sync runs first; if it fails, manifest.json is not touched.
  auto synced = sync_file_system(output_dir);
  if (synced) {
    synced = publish_file_durably(
        output_dir, "manifest.json",
        std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  }
  if (!synced) return std::unexpected(failed("write", manifest_path, synced.error()));
  return {};
}

}  // namespace mosaicor
