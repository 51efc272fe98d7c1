// Decodes the input as an index delta. One that decodes must re-encode to
// bytes that decode to the same delta; every patch is then applied to the
// input itself and to nothing, which must refuse or yield exactly the
// patch's target, never read outside the source.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manifest/index_delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  auto decoded = decode_index_delta(input);
  if (!decoded) return 0;
  auto again = decode_index_delta(encode_index_delta(*decoded));
  if (!again || !(*again == *decoded)) {
    std::fprintf(stderr, "index_delta: a decoded delta does not survive its own encoding\n");
    std::abort();
  }
  for (const IndexPatch& patch : decoded->patches) {
    for (std::span<const uint8_t> source : {input, std::span<const uint8_t>()}) {
      auto built = apply_patch(patch, source);
      if (built && built->size() != patch.target_size) {
        std::fprintf(stderr, "index_delta: a patch yielded another size than its target's\n");
        std::abort();
      }
    }
  }
  return 0;
}
