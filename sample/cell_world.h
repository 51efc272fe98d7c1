#ifndef MOSAICOR_SAMPLE_CELL_WORLD_H_
#define MOSAICOR_SAMPLE_CELL_WORLD_H_

#include <cstdint>

#include "sample/container_files.h"
#include "sample/portal_world.h"
#include "sample/sample_scale.h"

namespace mosaicor {

// The landblock the tool builds its boot pack around unless told otherwise;
// its 3x3 neighbourhood always stands on land and places models.
inline constexpr uint32_t kSpawnLandblock = 0xA9B4;

// Every record of client_cell_1.dat: for each landblock of the scale's map
// its terrain record (0xXXYYFFFF), for most its LandblockInfo (0xXXYYFFFE)
// placing models of `catalog`, and the cells of its buildings and dungeons
// (0xXXYY0100 onwards).
ContainerFiles make_cell_world(const SampleScale& scale, uint64_t seed,
                               const PortalCatalog& catalog);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_CELL_WORLD_H_
