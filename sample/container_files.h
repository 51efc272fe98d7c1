#ifndef MOSAICOR_SAMPLE_CONTAINER_FILES_H_
#define MOSAICOR_SAMPLE_CONTAINER_FILES_H_

#include <cstdint>
#include <span>
#include <vector>

#include "dat/resource.h"
#include "dat/dat_builder.h"

namespace mosaicor {

// The files of one DAT container as the generator makes them.
class ContainerFiles {
 public:
  // Index of the added file, for later copies.
  size_t add(uint32_t id, Bytes data, bool compress = false);
  // The bytes of an earlier file again under `id`, as when the game's
  // content tools reuse an asset unchanged: the shards then hold one copy.
  void add_copy(uint32_t id, size_t original);

  size_t count() const { return files_.size(); }
  std::vector<DatBuildFile> take() && { return std::move(files_); }

 private:
  std::vector<DatBuildFile> files_;
};

// Hands out the DIDs of one record type in ascending order, stepping over
// the fixed DIDs the world holds as records of their own.
class DidSequence {
 public:
  DidSequence(uint32_t first, std::span<const uint32_t> reserved)
      : next_(first), reserved_(reserved) {}

  uint32_t next();

 private:
  uint32_t next_;
  std::span<const uint32_t> reserved_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_CONTAINER_FILES_H_
