#ifndef MOSAICOR_SAMPLE_MODEL_RECORDS_H_
#define MOSAICOR_SAMPLE_MODEL_RECORDS_H_

#include <cstdint>
#include <vector>

#include "sample/container_files.h"
#include "sample/sample_rng.h"
#include "sample/sample_scale.h"

namespace mosaicor {

// The models a landblock can place. Setups nest at most one level (a setup
// whose parts include setups whose parts are GfxObjs), so every model's
// chain stays well inside the walks' depth limit wherever it is placed.
struct ModelSet {
  std::vector<uint32_t> gfx_objs;
  std::vector<uint32_t> setups;     // every setup, nested or not
  std::vector<uint32_t> buildings;  // setups of several parts, placed as buildings
};

// `surfaces` are the Surface DIDs the GfxObjs draw with; `animations` the
// DIDs a setup may name as its default animation.
ModelSet make_models(const SampleScale& scale, SampleRng& rng,
                     const std::vector<uint32_t>& surfaces, const std::vector<uint32_t>& animations,
                     ContainerFiles& files);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_MODEL_RECORDS_H_
