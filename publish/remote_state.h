#ifndef MOSAICOR_PUBLISH_REMOTE_STATE_H_
#define MOSAICOR_PUBLISH_REMOTE_STATE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "publish/rclone.h"
#include "publish/release.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Paths relative to a directory, with their sizes.
using FileSizes = std::unordered_map<std::string, uint64_t>;

// What a remote holds, read through rclone.
class RemoteState {
 public:
  RemoteState(const Rclone& rclone, std::string remote)
      : rclone_(rclone), remote_(std::move(remote)) {}

  const std::string& remote() const { return remote_; }

  // The bytes of `path`, or nothing when the remote has no such file.
  ToolResult<std::optional<std::string>> read(const std::string& path) const;

  // The release whose manifest.json lies in `dir` ("" for the current one,
  // "releases/{generated_at}/" for a kept one), or nothing when there is no
  // manifest.json.
  ToolResult<std::optional<Release>> release(const std::string& dir,
                                             bool missing_catalogs_ok) const;

  // Every file below `dir`, by its path relative to the remote; empty when
  // `dir` does not exist. With `links` (a remote on a local file system),
  // symbolic links are listed too, as "{name}.rclonelink".
  ToolResult<FileSizes> list_files(const std::string& dir, bool links = false) const;

  // The names of the directories in `dir`.
  ToolResult<std::vector<std::string>> list_dirs(const std::string& dir) const;

 private:
  ToolResult<std::string> list(const std::string& dir, const std::vector<std::string>& flags) const;

  const Rclone& rclone_;
  std::string remote_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_REMOTE_STATE_H_
