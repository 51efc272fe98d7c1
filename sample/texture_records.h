#ifndef MOSAICOR_SAMPLE_TEXTURE_RECORDS_H_
#define MOSAICOR_SAMPLE_TEXTURE_RECORDS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "dat/resource.h"
#include "sample/container_files.h"
#include "sample/sample_rng.h"
#include "sample/sample_scale.h"

namespace mosaicor {

// The surface end of the visual chain: Palettes, Textures, SurfaceTextures
// and Surfaces, each referring only to records made before it.
struct SurfaceChain {
  std::vector<uint32_t> palettes;
  std::vector<uint32_t> textures;
  std::vector<uint32_t> surface_textures;
  std::vector<uint32_t> surfaces;
};

SurfaceChain make_surface_chain(const SampleScale& scale, SampleRng& rng,
                                std::span<const uint32_t> reserved, ContainerFiles& files);

// A texture of `width` x `height` pixels in a format without a palette;
// the pixel data is a gradient with noise.
Bytes make_plain_texture(uint32_t id, uint32_t width, uint32_t height, SampleRng& rng);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_TEXTURE_RECORDS_H_
