#ifndef MOSAICOR_PUBLISH_REMOTE_STORE_H_
#define MOSAICOR_PUBLISH_REMOTE_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/transport.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The Cache-Control a file is written with: names whose content never
// changes are cached for good, the others revalidated.
enum class CacheClass {
  kImmutable,
  kMutable,
};

// The Cache-Control header of each class.
inline constexpr char kImmutableHeader[] = "Cache-Control: public, max-age=31536000, immutable";
inline constexpr char kMutableHeader[] = "Cache-Control: no-cache";

// When a copy leaves a file of the destination as it is.
enum class SkipWhen {
  kSameSizeAndTime,  // the default of a sync
  kSameSize,         // a name that is its content's digest
  kNever,            // a file the plan found changed
};

// What a copy does with symbolic links among its sources.
enum class SymlinkMode {
  kNone,    // there are none
  kFollow,  // sent as the files they point to
  kKeep,    // kept as links where the remote can hold them
};

struct CopyOptions {
  // None: whatever the remote gives a file by default.
  std::optional<CacheClass> cache;
  SkipWhen skip = SkipWhen::kSameSizeAndTime;
  SymlinkMode symlinks = SymlinkMode::kNone;
  // Told of the bytes transferred so far, where the store can tell.
  std::function<void(uint64_t bytes)> on_bytes;
};

// A file's new bytes, for RemoteStore::write_all.
struct FileBytes {
  std::string path;
  std::string_view bytes;
};

// A published tree on a remote, read and written by paths relative to its
// root: the one place a remote's outcomes (an exit status, an interruption,
// output past a cap) are checked. Reads are a Transport's; a write that
// fails is an error whose message says what the remote said, to which the
// caller adds what it was doing. Implementations: RcloneStore (any remote
// rclone reaches) and MemoryStore (tests).
class RemoteStore : public Transport {
 public:
  // The remote as the user named it.
  virtual const std::string& remote() const = 0;

  // Whether the run was asked to stop (SIGINT, SIGTERM): no new write
  // should start.
  virtual bool interrupted() const = 0;

  // The files right in the directory `dir` ("" for the root), not those
  // below it; empty when it does not exist.
  virtual ClientResult<std::vector<ListedFile>> list_directory(std::string_view dir) = 0;

  // Those of `paths` that are there, looked up one by one rather than by
  // listing their directories.
  virtual ClientResult<std::vector<ListedFile>> list_these(std::span<const std::string> paths) = 0;

  // From now on, reads of the files below `dir` may come from one copy of
  // it taken now, of at most `max_bytes`, rather than a run each: for a
  // directory that nothing writes while this run holds the remote's lease,
  // such as a kept release. Any write of this store below `dir` ends it.
  // Where it cannot be taken, reads go to the remote as before.
  virtual void read_from_copy(const std::string& /*dir*/, uint64_t /*max_bytes*/) {}

  // Copies `files` (relative paths) from the local directory `local_dir`
  // to the same paths under `dir` of the remote, in one transfer.
  virtual ToolResult<void> upload(const std::string& local_dir, std::span<const std::string> files,
                                  const std::string& dir, const CopyOptions& options) = 0;

  // Copies `files` from under `from_dir` of the remote to the same paths
  // under `to_dir`, in one transfer. Each copy gets the cache class of
  // `options`, not its source's: with one, the bytes may pass through this
  // machine rather than be copied server-side.
  virtual ToolResult<void> copy(const std::string& from_dir, std::span<const std::string> files,
                                const std::string& to_dir, const CopyOptions& options) = 0;

  // Copies the file `from` of the remote to `to`, as `copy` does.
  virtual ToolResult<void> copy_file(const std::string& from, const std::string& to,
                                     const CopyOptions& options) = 0;

  // Copies `files` from under `dir` of the remote to the same paths under
  // the local directory `local_dir`, in one transfer.
  virtual ToolResult<void> download(const std::string& dir, std::span<const std::string> files,
                                    const std::string& local_dir, const CopyOptions& options) = 0;

  // Writes `bytes` to `path`, replacing what was there whole: a reader sees
  // the old bytes or the new, never a part, and a write cut short leaves
  // the old file (on remotes that are neither an object store nor a local
  // file system, rclone deletes the old file just before it moves the new
  // one into place). `options.skip` does not apply.
  virtual ToolResult<void> write(const std::string& path, const std::string& bytes,
                                 const CopyOptions& options) = 0;

  // Writes each of `files` as `write` does, one after another, in as few
  // runs as the remote allows. A failure may leave some of them written.
  virtual ToolResult<void> write_all(std::span<const FileBytes> files, const CopyOptions& options);

  // Deletes `paths` (files, or symbolic links listed with their suffix).
  virtual ToolResult<void> remove(std::span<const std::string> paths) = 0;

  // Deletes the directory `dir` and everything below it.
  virtual ToolResult<void> remove_dir(const std::string& dir) = 0;
};

// The file `path` of `store`, or nothing when it is not there; one larger
// than `max_bytes` is an error.
ToolResult<std::optional<std::string>> read_if_there(RemoteStore& store, const std::string& path,
                                                     uint64_t max_bytes);

// Writes `bytes` to `path` of `store` with `cache`; the error names the path.
ToolResult<void> write_to(RemoteStore& store, const std::string& path, const std::string& bytes,
                          CacheClass cache);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_REMOTE_STORE_H_
