// Decodes the input as an index head. One that decodes must re-encode to
// bytes that decode to the same head, and encode the same again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "manifest/index_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  auto decoded = decode_index_head(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  const auto once = encode_index_head(*decoded);
  auto again = decode_index_head(once);
  if (!again || !(*again == *decoded) || encode_index_head(*again) != once) {
    std::fprintf(stderr, "index_head: a decoded head does not survive its own encoding\n");
    std::abort();
  }
  return 0;
}
