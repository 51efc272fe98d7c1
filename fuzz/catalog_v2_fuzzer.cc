// Decodes the input as a catalog of version 2, once as it is and once with
// its CRC-32 made to match the body. A catalog that decodes must re-encode
// to one that decodes to the same entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/crc32.h"
#include "manifest/catalog_v2.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "catalog_v2: %s\n", what);
  std::abort();
}

void decode(std::span<const uint8_t> file) {
  auto catalog = decode_packed_catalog(file);
  if (!catalog) return;
  auto again = decode_packed_catalog(encode_packed_catalog(*catalog));
  if (!again) fail("a decoded catalog re-encodes to one that does not decode");
  if (again->entries != catalog->entries || again->pack_count != catalog->pack_count) {
    fail("a re-encoded catalog decodes to other entries");
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  decode(input);
  if (size < 8) return 0;
  std::vector<uint8_t> fixed(input.begin(), input.end());
  const uint32_t crc = crc32(input.first(size - 8));
  for (int i = 0; i < 4; ++i) fixed[size - 8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  decode(fixed);
  return 0;
}
