#ifndef MOSAICOR_PUBLISH_MEMORY_STORE_H_
#define MOSAICOR_PUBLISH_MEMORY_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/memory_transport.h"
#include "publish/remote_store.h"

namespace mosaicor {

// A remote held in memory, for tests of everything that writes to one:
// each file with its bytes, time and cache class, and every write in the
// order it came. A symbolic link kept by a copy becomes the file
// "{name}.rclonelink" holding its target, as on an object store.
class MemoryStore : public RemoteStore {
 public:
  explicit MemoryStore(std::string remote = "memory:") : remote_(std::move(remote)) {}

  // Puts a file as if an earlier run had written it.
  void put(const std::string& path, std::string bytes, int64_t modified = 0,
           std::optional<CacheClass> cache = std::nullopt);
  void erase(const std::string& path);
  const std::map<std::string, MemoryTransport::File, std::less<>>& files() const {
    return files_.files();
  }
  // The cache class `path` was written with; nothing for none or no file.
  std::optional<CacheClass> cache_class(const std::string& path) const;
  // "{operation} {path}" for each file written, copied or deleted, in order.
  const std::vector<std::string>& writes() const { return writes_; }

  // Called before each file is written, copied or deleted; an error fails
  // that write (a remote failing partway). Seeing `interrupted` set stops
  // the run as a signal would.
  std::function<ToolResult<void>(const std::string& operation, const std::string& path)> before_write;
  bool interrupted_ = false;
  // The time given to files written.
  int64_t now = 0;

  std::string locate(std::string_view relative) const override;
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  ClientResult<std::vector<ListedFile>> list_files(std::string_view relative) override;

  const std::string& remote() const override { return remote_; }
  bool interrupted() const override { return interrupted_; }
  ClientResult<std::vector<ListedFile>> list_directory(std::string_view dir) override;
  ClientResult<std::vector<ListedFile>> list_these(std::span<const std::string> paths) override;
  ToolResult<void> upload(const std::string& local_dir, std::span<const std::string> files,
                          const std::string& dir, const CopyOptions& options) override;
  ToolResult<void> copy(const std::string& from_dir, std::span<const std::string> files,
                        const std::string& to_dir, const CopyOptions& options) override;
  ToolResult<void> copy_file(const std::string& from, const std::string& to,
                             const CopyOptions& options) override;
  ToolResult<void> download(const std::string& dir, std::span<const std::string> files,
                            const std::string& local_dir, const CopyOptions& options) override;
  ToolResult<void> write(const std::string& path, const std::string& bytes,
                         const CopyOptions& options) override;
  ToolResult<void> remove(std::span<const std::string> paths) override;
  ToolResult<void> remove_dir(const std::string& dir) override;

 private:
  // Records `operation` on `path` and asks `before_write`.
  ToolResult<void> begin(const std::string& operation, const std::string& path);
  // Puts `bytes` at `path` unless `options.skip` leaves the file there.
  void store(const std::string& path, std::string bytes, int64_t modified,
             const CopyOptions& options);

  std::string remote_;
  MemoryTransport files_;
  std::map<std::string, CacheClass, std::less<>> cache_;
  std::vector<std::string> writes_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_MEMORY_STORE_H_
