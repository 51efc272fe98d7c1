/*
 * Collects a container's files in the order they are added and hands out DIDs for one record type.
 * add returns the file's index, which add_copy later takes to repeat that file's bytes under a new
 * DID.
 */
#include "sample/container_files.h"

#include <algorithm>

namespace mosaicor {

size_t ContainerFiles::add(uint32_t id, Bytes data, bool compress) {
  files_.push_back(DatBuildFile{.id = id, .data = std::move(data), .compress = compress});
  return files_.size() - 1;
}

void ContainerFiles::add_copy(uint32_t id, size_t original) {
  const DatBuildFile& source = files_[original];
  // Copied before the push, which may move the original.
  DatBuildFile copy{.id = id, .data = source.data, .compress = source.compress};
  files_.push_back(std::move(copy));
}

uint32_t DidSequence::next() {
  while (std::find(reserved_.begin(), reserved_.end(), next_) != reserved_.end()) ++next_;
  return next_++;
}

}  // namespace mosaicor
