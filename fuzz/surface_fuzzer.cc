// Decodes the input as a Surface record; whatever decodes must survive
// being written out and read back.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/src/file_type/surface.h"
#include "dat/testing/record_encoders.h"
#include "fuzz/round_trip.h"

using mosaicor::Surface;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decode = [](std::span<const uint8_t> bytes) { return Surface::unpack(bytes); };
  auto decoded = decode({data, size});
  if (!decoded) {
    (void)decoded.error().to_string();
    return 0;
  }
  mosaicor::fuzz::check_round_trip(*decoded, decode, mosaicor::encode_surface, "Surface");
  return 0;
}
