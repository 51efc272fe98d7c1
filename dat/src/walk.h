#ifndef MOSAICOR_DAT_WALK_H_
#define MOSAICOR_DAT_WALK_H_

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "dat/src/asset_bundle.h"
#include "dat/src/resource.h"

namespace mosaicor {

using KeepSet = std::unordered_set<ResourceKey, ResourceKeyHash>;

// The landblocks of the 3x3 neighbourhood, x outer and y inner, leaving out
// positions off the 256x256 map. Only the low 16 bits of `landblock` count.
std::vector<uint32_t> spawn_neighborhood_cells(uint32_t landblock);

// What the boot pack must hold for the spawn area around `landblock`: the
// fixed portal seeds, both per-landblock cell records of the neighbourhood,
// and the visual chain of every model the neighbourhood's landblock infos
// place. Missing or undecodable records end their branch silently.
KeepSet compute_boot_keep_set(const AssetBundle& bundle, uint32_t landblock);

// One model's visual chain into `keep`, fetching through `source`.
void walk_model(ResourceSource& source, uint32_t did, KeepSet& keep, unsigned depth);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_WALK_H_
