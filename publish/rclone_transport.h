#ifndef MOSAICOR_PUBLISH_RCLONE_TRANSPORT_H_
#define MOSAICOR_PUBLISH_RCLONE_TRANSPORT_H_

#include <optional>
#include <span>
#include <string>

#include "client/transport.h"
#include "publish/rclone.h"

namespace mosaicor {

// The most bytes of listing rclone may write for one directory: some five
// million files. More stops the listing with an error.
inline constexpr uint64_t kListingMaxBytes = uint64_t{1} << 30;

// A published tree on any remote rclone reaches (a local path, WebDAV, an
// object store), read through rclone's lsjson and cat.
//
// A file is first looked up in a listing of its directory, never learnt
// from `cat`'s exit status: on a bucket, cat of a missing object succeeds
// with no output. The listing also tells its size, checked against the cap
// before any byte is read, and passes over what is not a regular file (a
// FIFO, which rclone's local backend would block on), which is refused.
class RcloneTransport : public Transport {
 public:
  RcloneTransport(const Rclone& rclone, std::string remote, bool list_links = false)
      : rclone_(rclone), remote_(std::move(remote)), list_links_(list_links) {}

  // The remote path, as rclone names it.
  std::string locate(std::string_view relative) const override;
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  // With `list_links` (a remote on a local file system), symbolic links are
  // listed too, as "{name}.rclonelink".
  ClientResult<std::vector<ListedFile>> list_files(std::string_view relative) override;

  // Those of `paths` that are there, looked up one by one rather than by
  // listing their directories.
  ClientResult<std::vector<ListedFile>> list_these(std::span<const std::string> paths);

 private:
  // The file at `relative` as its directory lists it, or nothing when it is
  // not there.
  ClientResult<std::optional<ListedFile>> stat(std::string_view relative);

  const Rclone& rclone_;
  std::string remote_;
  bool list_links_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RCLONE_TRANSPORT_H_
