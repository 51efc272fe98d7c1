// Decodes the input as an index head and as an index page. What decodes
// must re-encode to bytes that decode to the same, and encode the same
// again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manifest/index_pages.h"

namespace mosaicor {
namespace {

template <typename Decode, typename Encode>
void check_round_trip(std::span<const uint8_t> input, Decode decode, Encode encode, const char* what) {
  auto decoded = decode(input);
  if (!decoded) return;
  const auto once = encode(*decoded);
  auto again = decode(once);
  if (!again || !(*again == *decoded) || encode(*again) != once) {
    std::fprintf(stderr, "index_pages: a decoded %s does not survive its own encoding\n", what);
    std::abort();
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  check_round_trip(input, decode_index_head, encode_index_head, "head");
  check_round_trip(input, decode_index_page, encode_index_page, "page");
  return 0;
}
