// Reads a GfxObj's surface list from the input; a list that comes back must
// be backed by the bytes, and must read the same once written out again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "dat/file_type/gfx_obj.h"
#include "dat/record_encoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  auto surfaces = read_gfx_obj_surfaces({data, size});
  if (!surfaces) return 0;
  // The count's first byte sits at offset 8; every surface takes 4 bytes.
  if (size < 9 + 4 * surfaces->size()) {
    std::fprintf(stderr, "gfx_obj: %zu surfaces from %zu bytes\n", surfaces->size(), size);
    std::abort();
  }
  if (surfaces->size() <= 0x3FFFFFFF &&
      read_gfx_obj_surfaces(encode_gfx_obj(*surfaces)) != surfaces) {
    std::fprintf(stderr, "gfx_obj: the re-encoded surface list reads differently\n");
    std::abort();
  }
  return 0;
}
