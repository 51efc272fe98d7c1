#ifndef MOSAICOR_BAKE_STAMP_RECORDER_H_
#define MOSAICOR_BAKE_STAMP_RECORDER_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bake/file_stamps.h"
#include "bake/stamps_cache.h"
#include "common/file_io.h"
#include "common/io_error.h"
#include "manifest/digest.h"

namespace mosaicor {

// The clock file systems take change times from, in nanoseconds.
int64_t coarse_now_ns();

// The stamps of one bake into an output directory (file_stamps.h): those
// the last successful bake left in the cache, which say what is known right
// without reading it back, and those this bake records as it goes, saved
// for the next one once its manifest is published.
class StampRecorder {
 public:
  // No cache: nothing is known, and nothing is saved.
  StampRecorder() = default;
  // The stamps the cache in `cache_dir` holds for the output directory at
  // the absolute path `output` with the status `output_status`; unusable
  // ones are reported at info level and ignored.
  StampRecorder(const std::string& cache_dir, const std::string& output,
                const struct stat& output_status);

  // What the last bake stamped: a shard's stamp or 0, a link directory's
  // stamp or nullptr.
  uint64_t last_shard(const DigestPrefix& key) const { return last_.shard(key); }
  const LinkDirStamp* last_link_dir(std::string_view name) const { return last_.link_dir(name); }

  // Room for the stamps of up to `count` shards.
  void reserve_shards(size_t count) { shards_.reserve(count); }
  // Frees the last bake's shard stamps once no more are looked up.
  void drop_last_shards() { last_.drop_shards(); }

  // Records that the shard whose digest starts with `key` is right in the
  // status `st`.
  void record_shard(const DigestPrefix& key, const struct stat& st);
  // Records the link directory `name` below `parent`, to be stamped with
  // the status it has once the manifest is published, as holding the links
  // whose digest is `links`.
  std::expected<void, IoError> record_link_dir(int parent, std::string name, const Sha256Digest& links);

  // Saves what this bake recorded, once the clock has passed every change
  // time stamped; a failure is reported at info level and is not the bake's.
  void save();

 private:
  struct LinkDirToStamp {
    UniqueFd parent;
    std::string name;
    Sha256Digest links;
  };

  StampsCache cache_;
  FileStamps last_;
  // The SHA-256 of the last bake's stamps file: the same file is not
  // written again.
  Sha256Digest last_digest_{};
  std::vector<ShardStamp> shards_;
  std::vector<LinkDirToStamp> link_dirs_;
  // The latest change time among what is stamped, in nanoseconds.
  int64_t newest_change_ns_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_STAMP_RECORDER_H_
