// Decodes the input as an index delta and as a page patch. What decodes
// must re-encode to bytes that decode to the same; every patch is then
// applied to the input itself and to nothing, which must refuse or yield
// exactly the patch's target size, never read outside the source.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manifest/index_delta.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "index_delta: %s\n", what);
  std::abort();
}

void apply_to(const IndexPatch& patch, std::span<const uint8_t> input) {
  for (std::span<const uint8_t> source : {input, std::span<const uint8_t>()}) {
    auto built = apply_patch(patch, source);
    if (built && built->size() != patch.target_size) fail("a patch yielded another size than its target's");
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  if (auto delta = decode_index_delta(input)) {
    auto again = decode_index_delta(encode_index_delta(*delta));
    if (!again || !(*again == *delta)) fail("a decoded delta does not survive its own encoding");
    apply_to(delta->head, input);
  }
  if (auto patch = decode_page_patch(input)) {
    auto again = decode_page_patch(encode_page_patch(*patch));
    if (!again || !(*again == *patch)) fail("a decoded page patch does not survive its own encoding");
    apply_to(*patch, input);
  }
  return 0;
}
