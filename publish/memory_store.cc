/*
 * Keeps a remote entirely in memory for tests. File bytes and times live in a MemoryTransport, and
 * cache classes live in a separate map keyed by the same path; `put` and `erase` keep the two in
 * step. Upload, copy, write and the deletes each pass through `begin` first, which refuses once
 * `interrupted_` is set, logs the operation in `writes_` and then defers to `before_write`; only
 * after that does the stored data change. `download` writes local files and never goes through
 * `begin`.
 */
#include "publish/memory_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include "common/expected_macros.h"
#include "common/bytes.h"
#include "common/file_io.h"
#include "publish/rclone.h"

namespace mosaicor {
namespace {

// Joins with exactly one slash unless `dir` is empty or already ends in one: ("a","b") gives
// "a/b", ("a/","b") gives "a/b", ("","b") gives "b".
std::string joined(const std::string& dir, const std::string& path) {
  if (dir.empty() || dir.ends_with('/')) return dir + path;
  return dir + "/" + path;
}

// A local file's bytes and time, or a symbolic link's target where links
// are kept.
struct LocalFile {
  std::string name;  // as it goes on the remote
  std::string bytes;
  int64_t modified = 0;
};

ToolResult<LocalFile> read_local(const std::string& dir, const std::string& file,
                                 SymlinkMode symlinks) {
  const std::string path = joined(dir, file);
  struct stat status {};
  const bool keep = symlinks == SymlinkMode::kKeep;
  // With links kept, `lstat` reports the link itself, so its mode can say link. Otherwise `stat`
  // follows the link, and the file is read as its target's bytes.
  if ((keep ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status)) != 0) {
    return std::unexpected(ToolError::io("read", path, IoError::from_errno(errno)));
  }
  if (keep && S_ISLNK(status.st_mode)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(path, error).string();
    if (error) return std::unexpected(ToolError::io("read", path, IoError::from_errno(error.value())));
    // The link is stored under its name plus the link suffix, its target path as the bytes, and
    // the link's own time from `lstat`.
    return LocalFile{file + kRcloneLinkSuffix, target, status.st_mtim.tv_sec};
  }
  MOSAICOR_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path),
                            [&path](const IoError& e) { return ToolError::io("read", path, e); });
  // The time comes from the earlier stat, not from the read.
  return LocalFile{file, std::move(bytes), status.st_mtim.tv_sec};
}

}  // namespace

void MemoryStore::put(const std::string& path, std::string bytes, int64_t modified,
                      std::optional<CacheClass> cache) {
  files_.put(path, std::move(bytes), modified);
  // A put without a class clears any earlier one, so a rewritten file does not inherit the class
  // of the file it replaced.
  if (cache) cache_[path] = *cache;
  else cache_.erase(path);
}

void MemoryStore::erase(const std::string& path) {
  files_.remove(path);
  cache_.erase(path);
}

std::optional<CacheClass> MemoryStore::cache_class(const std::string& path) const {
  const auto found = cache_.find(path);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

std::string MemoryStore::locate(std::string_view relative) const {
  std::string where = remote_;
  // "memory:" plus "a/b" gives "memory:a/b", "bucket/x" plus "a" gives "bucket/x/a", and an empty
  // remote leaves `relative` as it is.
  if (!where.empty() && !where.ends_with(':') && !where.ends_with('/')) where += '/';
  return where + std::string(relative);
}

ClientResult<FetchedFile> MemoryStore::fetch(std::string_view relative, uint64_t max_bytes) {
  const auto found = files().find(relative);
  if (found == files().end()) {
    return std::unexpected(ClientError::unreadable(locate(relative), "not found", true));
  }
  // The test is strictly greater, so a file of exactly `max_bytes` bytes is still returned.
  if (found->second.bytes.size() > max_bytes) {
    return std::unexpected(ClientError::too_large(locate(relative), max_bytes));
  }
  return FetchedFile{found->second.bytes, std::nullopt};
}

ClientResult<std::vector<ListedFile>> MemoryStore::list_files(std::string_view relative) {
  return files_.list_files(relative);
}

ClientResult<std::vector<ListedFile>> MemoryStore::list_directory(std::string_view dir) {
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<ListedFile> listed, files_.list_files(dir));
  std::string prefix(dir);
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  // Keeps only direct children by comparing the slash count of each listed path with that of the
  // prefix. For "a", the prefix "a/" has depth 1, so "a/b" stays and "a/c/d" goes; for "", the
  // depth is 0 and only top-level names stay.
  const auto depth = std::ranges::count(prefix, '/');
  std::erase_if(listed, [depth](const ListedFile& file) {
    return std::ranges::count(file.path, '/') != depth;
  });
  return listed;
}

ClientResult<std::vector<ListedFile>> MemoryStore::list_these(std::span<const std::string> paths) {
  // Paths with no file are skipped without error, and the result follows the order of `paths`.
  std::vector<ListedFile> listed;
  for (const std::string& path : paths) {
    const auto found = files().find(path);
    if (found != files().end()) {
      listed.push_back({path, found->second.bytes.size(), found->second.modified});
    }
  }
  return listed;
}

ToolResult<void> MemoryStore::begin(const std::string& operation, const std::string& path) {
  // The interrupt check comes before logging, so a refused operation leaves no entry. An operation
  // that `before_write` then fails is still logged.
  if (interrupted_) return std::unexpected(ToolError::validation("interrupted"));
  writes_.push_back(operation + " " + path);
  if (before_write) return before_write(operation, path);
  return {};
}

void MemoryStore::store(const std::string& path, std::string bytes, int64_t modified,
                        const CopyOptions& options) {
  const auto found = files().find(path);
  // A skip needs an existing file. With a stored file of 10 bytes at time 5 and a new one of 10
  // bytes at time 7, `kSameSize` skips but `kSameSizeAndTime` writes. A skipped file also keeps
  // its old cache class.
  const bool same_size = found != files().end() && found->second.bytes.size() == bytes.size();
  if (options.skip == SkipWhen::kSameSize && same_size) return;
  if (options.skip == SkipWhen::kSameSizeAndTime && same_size &&
      found->second.modified == modified) {
    return;
  }
  put(path, std::move(bytes), modified, options.cache);
}

ToolResult<void> MemoryStore::upload(const std::string& local_dir,
                                     std::span<const std::string> files, const std::string& dir,
                                     const CopyOptions& options) {
  for (const std::string& file : files) {
    // The local read happens before `begin`, so a file that can't be read is never logged. The
    // loop stops at the first error, and earlier files stay stored.
    MOSAICOR_ASSIGN_OR_RETURN(LocalFile local, read_local(local_dir, file, options.symlinks));
    const std::string path = joined(dir, local.name);
    MOSAICOR_RETURN_IF_ERROR(begin("upload", path));
    store(path, std::move(local.bytes), local.modified, options);
    // Reports the size now stored at `path`. After a skip that is the existing file, which had the
    // same size.
    if (options.on_bytes) options.on_bytes(files_.files().at(path).bytes.size());
  }
  return {};
}

ToolResult<void> MemoryStore::copy(const std::string& from_dir, std::span<const std::string> files,
                                   const std::string& to_dir, const CopyOptions& options) {
  for (const std::string& file : files) {
    // Each file keeps its relative name on both sides, and the loop stops at the first failure.
    MOSAICOR_RETURN_IF_ERROR(copy_file(joined(from_dir, file), joined(to_dir, file), options));
  }
  return {};
}

ToolResult<void> MemoryStore::copy_file(const std::string& from, const std::string& to,
                                        const CopyOptions& options) {
  // Logged before the lookup, so copying a missing source still shows in `writes()`.
  MOSAICOR_RETURN_IF_ERROR(begin("copy", to));
  const auto found = files().find(from);
  if (found == files().end()) {
    return std::unexpected(ToolError::validation(locate(from) + ": not found"));
  }
  // Taken by value, so moving its bytes into `store` leaves the source entry intact.
  MemoryTransport::File source = found->second;
  // Without a class of its own, a copy keeps its source's, as one made
  // server-side within a bucket does.
  CopyOptions copied = options;
  if (!copied.cache) copied.cache = cache_class(from);
  store(to, std::move(source.bytes), source.modified, copied);
  return {};
}

ToolResult<void> MemoryStore::download(const std::string& dir, std::span<const std::string> files,
                                       const std::string& local_dir, const CopyOptions& options) {
  for (const std::string& file : files) {
    const auto found = files_.files().find(joined(dir, file));
    if (found == files_.files().end()) {
      return std::unexpected(ToolError::validation(locate(joined(dir, file)) + ": not found"));
    }
    const std::string path = joined(local_dir, file);
    std::error_code error;
    // Creates any missing parent directories, then truncates the file. Downloads are neither
    // logged nor stopped by `interrupted_`.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error) return std::unexpected(ToolError::io("create", path, IoError::from_errno(error.value())));
    MOSAICOR_ASSIGN_OR_RETURN(const UniqueFd fd, create_truncate(path),
                              [&path](const IoError& e) { return ToolError::io("create", path, e); });
    MOSAICOR_RETURN_IF_ERROR(mosaicor::write_all(fd.get(), as_bytes(found->second.bytes)),
                             [&path](const IoError& e) { return ToolError::io("write", path, e); });
    if (options.on_bytes) options.on_bytes(found->second.bytes.size());
  }
  return {};
}

ToolResult<void> MemoryStore::write(const std::string& path, const std::string& bytes,
                                    const CopyOptions& options) {
  MOSAICOR_RETURN_IF_ERROR(begin("write", path));
  // Stamped with `now`; skip rules are not applied, so a write always replaces the file.
  put(path, bytes, now, options.cache);
  return {};
}

ToolResult<void> MemoryStore::remove(std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    MOSAICOR_RETURN_IF_ERROR(begin("delete", path));
    erase(path);
  }
  return {};
}

ToolResult<void> MemoryStore::remove_dir(const std::string& dir) {
  std::string prefix = dir;
  if (!prefix.ends_with('/')) prefix += '/';
  // One log entry covers the whole prefix, and the slash added above keeps "a" from matching
  // "ab/x".
  MOSAICOR_RETURN_IF_ERROR(begin("purge", prefix));
  std::vector<std::string> gone;
  // Keys sharing the prefix sit together in the ordered map from `lower_bound` on. They are
  // gathered first because erasing inside this loop would invalidate `it`.
  for (auto it = files().lower_bound(prefix); it != files().end() && it->first.starts_with(prefix);
       ++it) {
    gone.push_back(it->first);
  }
  for (const std::string& path : gone) erase(path);
  return {};
}

}  // namespace mosaicor
