#ifndef MOSAICOR_BAKE_FILE_STAMPS_H_
#define MOSAICOR_BAKE_FILE_STAMPS_H_

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.h"

namespace mosaicor {

// What the last successful bake into an output directory knew to be right,
// so that the next one need not read it back: a stamp of each shard's status
// taken when its bytes were known to be the shard's, and of each link
// directory's status taken when every link it was to hold was right.
//
// A stamp changes with everything that can change a file's bytes or a
// directory's entries without a new inode: writes, truncation, renames and
// links in and out all move the change time, which no caller can set. A file
// with more than one name gets no stamp (the output tree replaces it). The
// stamps live outside the output directory
// (stamps_cache.h); missing or damaged, they are ignored and everything is
// compared by reading, as on a first bake.

// The stamp of a regular file with one name or of a directory; 0 (never a
// stamp) for anything else.
uint64_t status_stamp(const struct stat& st);

// The first 16 bytes of a shard's SHA-256: its key in the stamps.

struct ShardStamp {
  DigestPrefix key;
  uint64_t stamp;
};

struct LinkDirStamp {
  std::string name;  // the directory's name below shards/
  uint64_t stamp;
  // The SHA-256 of the links it was to hold (see `links_digest`).
  Sha256Digest links;

  bool operator==(const LinkDirStamp&) const = default;
};

class FileStamps {
 public:
  FileStamps() = default;
  FileStamps(std::vector<ShardStamp> shards, std::vector<LinkDirStamp> link_dirs);

  // Reads the file's bytes; fails with the reason it cannot be used.
  static std::expected<FileStamps, std::string> decode(std::span<const uint8_t> bytes);
  std::vector<uint8_t> encode() const;

  // The stamp a shard had, or 0.
  uint64_t shard(const DigestPrefix& key) const;
  // The stamp of a link directory, or nullptr.
  const LinkDirStamp* link_dir(std::string_view name) const;

  size_t shard_count() const { return shards_.size(); }
  // Frees the shards' stamps once no more are looked up.
  void drop_shards() {
    shards_ = {};
    starts_ = {};
  }

 private:
  void index();

  std::vector<ShardStamp> shards_;  // by key, no key twice
  std::vector<LinkDirStamp> link_dirs_;
  // Where the keys starting with each 16-bit prefix begin in `shards_`, and
  // one past the last.
  std::vector<uint32_t> starts_;
};

// What a link directory is to hold, as one digest: its links' names and
// targets in the order given.
class LinksDigest {
 public:
  void add(std::string_view name, std::string_view target);
  Sha256Digest finish() { return stream_.finish(); }

 private:
  Sha256Stream stream_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_FILE_STAMPS_H_
