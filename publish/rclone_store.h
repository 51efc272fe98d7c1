#ifndef MOSAICOR_PUBLISH_RCLONE_STORE_H_
#define MOSAICOR_PUBLISH_RCLONE_STORE_H_

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "publish/rclone.h"
#include "publish/remote_store.h"
#include "publish/scratch_dir.h"

namespace mosaicor {

// The most bytes of listing rclone may write for one directory: some five
// million files. More stops the listing with an error.
inline constexpr uint64_t kListingMaxBytes = uint64_t{1} << 30;

// A published tree on any remote rclone reaches (a local path, WebDAV, an
// object store), read through rclone's lsjson and cat and written through
// copy, copyto, rcat (to a temporary name, then moveto, where a PUT does not
// replace a file whole), delete and purge. The only code that builds rclone's
// arguments or reads its exit status.
//
// A file is first looked up in a listing of its directory, never learnt
// from `cat`'s exit status: on a bucket, cat of a missing object succeeds
// with no output. The listing also tells its size, checked against the cap
// before any byte is read, and passes over what is not a regular file (a
// FIFO, which rclone's local backend would block on), which is refused.
class RcloneStore : public RemoteStore {
 public:
  // With `list_links` (a remote on a local file system), symbolic links are
  // listed too, as "{name}.rclonelink".
  RcloneStore(const Rclone& rclone, std::string remote, bool list_links = false)
      : rclone_(rclone), remote_(std::move(remote)), list_links_(list_links) {}

  // The remote path, as rclone names it.
  std::string locate(std::string_view relative) const override;
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override;
  ClientResult<std::vector<ListedFile>> list_files(std::string_view relative) override;
  // In a few rclone runs, whatever the number of paths: a listing of each
  // directory, then one copy of them all to a scratch directory.
  void fetch_each(std::span<const std::string> paths, const FetchDone& done,
                  uint64_t max_bytes = kNoSizeCap) override;

  const std::string& remote() const override { return remote_; }
  bool interrupted() const override;
  ClientResult<std::vector<ListedFile>> list_directory(std::string_view dir) override;
  ClientResult<std::vector<ListedFile>> list_these(std::span<const std::string> paths) override;
  // A listing of `dir`, then one copy of it to a scratch directory.
  void read_from_copy(const std::string& dir, uint64_t max_bytes) override;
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
  // Of two files or more: one upload, then a move of each but on an object
  // store.
  ToolResult<void> write_all(std::span<const FileBytes> files, const CopyOptions& options) override;
  ToolResult<void> remove(std::span<const std::string> paths) override;
  ToolResult<void> remove_dir(const std::string& dir) override;

 private:
  // fetch_each, of the remote itself.
  void fetch_each_from_remote(std::span<const std::string> paths, const FetchDone& done,
                              uint64_t max_bytes);
  // The file at `relative` as its directory lists it, or nothing when it is
  // not there.
  ClientResult<std::optional<ListedFile>> stat(std::string_view relative);
  // The files below `relative`, or right in it unless `recursive`.
  ClientResult<std::vector<ListedFile>> listing(std::string_view relative, bool recursive);
  // The files at `relative` among `names` of its directory `dir`, as the
  // directory lists them; an error for one that is not a regular file.
  ClientResult<std::vector<ListedFile>> stat_in(const std::string& dir,
                                                std::span<const std::string> names);
  // `dir` of the remote as rclone names it; the remote itself for "".
  std::string directory(const std::string& dir) const;
  // One `copy` run from `source` to `destination` (each a local directory
  // or a remote path) with `flags`.
  ToolResult<void> copy_from(const std::string& source, std::span<const std::string> files,
                             const std::string& destination, std::vector<std::string> flags,
                             const CopyOptions& options);
  // How a write replaces a file whole, as rclone knows the backend: an
  // object store's PUT does (an object appears complete or not at all); on
  // a local file system a file written beside it is renamed over it; other
  // remotes move one into place, which rclone does by deleting the old
  // file first.
  enum class Replacement { kPut, kRename, kMove };
  Replacement replacement();
  // Moves the written `temporary` over `path`: a rename of our own where
  // the remote is a local path.
  ToolResult<void> move_into_place(const std::string& temporary, const std::string& path,
                                   Replacement how, const CopyOptions& options);
  // Deletes the temporaries of a write that failed, as far as it can.
  void remove_temporaries(std::span<const std::string> temporaries);
  // Runs `call`; unless it finished, an error that says how `command`
  // failed, after `context`.
  ToolResult<void> run_write(const std::string& command, const RcloneCall& call,
                             std::string_view context = "") const;

  // The bytes of `relative` from the copy read_from_copy took, or nothing
  // when that copy does not hold it.
  std::optional<ClientResult<FetchedFile>> fetch_from_copy(std::string_view relative,
                                                          uint64_t max_bytes) const;
  // Ends the copy read_from_copy took if `path` (a file or a directory)
  // is below its directory or holds it: this store is about to write there.
  void forget_copy(std::string_view path);

  struct DirectoryCopy {
    std::string dir;  // of the remote, ending in "/"
    ScratchDir scratch;
    std::map<std::string, uint64_t, std::less<>> sizes;  // by path on the remote
  };

  const Rclone& rclone_;
  std::string remote_;
  bool list_links_;
  std::optional<Replacement> replacement_;  // asked of rclone once
  std::optional<DirectoryCopy> copy_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RCLONE_STORE_H_
