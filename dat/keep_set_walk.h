#ifndef MOSAICOR_DAT_KEEP_SET_WALK_H_
#define MOSAICOR_DAT_KEEP_SET_WALK_H_

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "dat/asset_bundle.h"
#include "dat/resource.h"

// The keep-set walk: which records the boot pack takes from the bundle. Its
// counterpart over a written boot pack is the verification walk in
// boot_reachability.h.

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

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_KEEP_SET_WALK_H_
