// Decodes the input as a SurfaceTexture record; whatever decodes must survive
// being written out and read back.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/src/file_type/surface_texture.h"
#include "dat/testing/record_encoders.h"
#include "fuzz/round_trip.h"

using mosaicor::SurfaceTexture;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decode = [](std::span<const uint8_t> bytes) { return SurfaceTexture::unpack(bytes); };
  auto decoded = decode({data, size});
  if (!decoded) {
    (void)decoded.error().to_string();
    return 0;
  }
  mosaicor::fuzz::check_round_trip(*decoded, decode, mosaicor::encode_surface_texture,
                                   "SurfaceTexture");
  return 0;
}
