#ifndef MOSAICOR_SAMPLE_PORTAL_WORLD_H_
#define MOSAICOR_SAMPLE_PORTAL_WORLD_H_

#include <cstdint>
#include <vector>

#include "sample/container_files.h"
#include "sample/sample_scale.h"

namespace mosaicor {

// What the other containers refer to in client_portal.dat.
struct PortalCatalog {
  std::vector<uint32_t> scenery;       // GfxObjs and setups placed outdoors and in cells
  std::vector<uint32_t> buildings;     // setups placed as buildings
  std::vector<uint32_t> environments;  // the environments cells are built from
  std::vector<uint32_t> surfaces;
  // Records an older bundle archive may carry in another revision: plain
  // textures and records nothing walks.
  std::vector<uint32_t> textures;
  std::vector<uint32_t> others;
};

struct PortalWorld {
  ContainerFiles files;
  PortalCatalog catalog;
};

// Every record of client_portal.dat: the visual chain's records, the
// records outside it (animations, environments, sounds, tables), and the
// fixed records every client loads at start.
PortalWorld make_portal_world(const SampleScale& scale, uint64_t seed);

// Whether `id` names a record outside the visual chain and the fixed
// records (an animation, environment, sound or table), which a later
// revision of the world may edit, remove or add.
bool is_loose_portal_record(uint32_t id);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_PORTAL_WORLD_H_
