#ifndef MOSAICOR_BAKE_STAMPS_CACHE_H_
#define MOSAICOR_BAKE_STAMPS_CACHE_H_

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mosaicor {

// Where a bake keeps the stamps (file_stamps.h) of the output directories
// it baked: a per-user cache outside every output directory, so that an
// output directory holds exactly the published tree.
//
// One file per output directory, named by a digest of the directory's
// device, inode and path, and starting with a line that names them again.
// An entry is written whole under a temporary name and renamed, so another
// process never sees half of one. The cache keeps the kCacheEntries most
// recently used entries and drops any whose directory is gone. It is a
// cache: missing, damaged or unwritable, the bake compares by reading.

// At most this many output directories keep their stamps.
inline constexpr size_t kCacheEntries = 8;

// The cache directory the environment asks for:
// ${MOSAICOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/mosaicor}, or none
// when MOSAICOR_CACHE_DIR is set and empty, or nothing says where.
std::optional<std::string> cache_dir_from_environment();

class StampsCache {
 public:
  // No cache: nothing is loaded or saved.
  StampsCache() = default;
  // The entry of the output directory `output` (its absolute path) with the
  // status `output_status`, in the cache directory `dir`.
  StampsCache(std::string dir, const std::string& output, const struct stat& output_status);

  bool enabled() const { return !dir_.empty(); }
  // What the entry's path is shown as in messages.
  std::string entry_path() const;

  // The stamps bytes of the entry, or nothing when there is none or it is
  // not this directory's; a damaged one is reported at info level.
  std::optional<std::vector<uint8_t>> load() const;
  // Replaces the entry with `stamps` and trims the cache; a failure is
  // reported at info level and is not the bake's.
  void save(std::span<const uint8_t> stamps) const;
  // Marks the entry as used now, when it is kept as it is.
  void touch() const;

 private:
  void trim() const;

  std::string dir_;
  std::string entry_name_;
  std::string header_;  // "<device> <inode> <path>\n"
};

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_STAMPS_CACHE_H_
