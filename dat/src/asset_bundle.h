#ifndef MOSAICOR_DAT_ASSET_BUNDLE_H_
#define MOSAICOR_DAT_ASSET_BUNDLE_H_

#include <cstdint>
#include <map>

#include "dat/src/resource.h"

namespace mosaicor {

// Every input resource of one run, in key order, plus the iteration numbers
// of the retail DAT files that were read (0 for one that was not).
struct AssetBundle {
  std::map<ResourceKey, Bytes> entries;
  uint32_t portal_dat_iteration = 0;
  uint32_t cell_dat_iteration = 0;
  uint32_t local_dat_iteration = 0;
};

// Serves a bundle's entries by key; lives no longer than the bundle.
class BundleSource : public ResourceSource {
 public:
  explicit BundleSource(const std::map<ResourceKey, Bytes>& entries) : entries_(entries) {}

  // A copy of the entry's bytes, or Other "BundleSource: missing <label>:0x<ID>".
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) override;

 private:
  const std::map<ResourceKey, Bytes>& entries_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ASSET_BUNDLE_H_
