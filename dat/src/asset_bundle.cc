/*
 * Serves resources from a bundle's in-memory map, returning a copy of the entry or an error naming
 * the missing key.
 */
#include "dat/src/asset_bundle.h"

#include <fmt/format.h>

namespace mosaicor {

DatResult<Bytes> BundleSource::get_file_by_key(const ResourceKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::unexpected(
        DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.label(), key.file_id)));
  }
  return it->second;
}

}  // namespace mosaicor
