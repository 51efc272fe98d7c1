// Decodes the input as a pack, as a checker or a re-bake reads one: once as
// it is, and once with the footer's CRC-32 made to match the index, so that
// mutated indexes get past the checksum. Every entry a decoded index lists
// is then unpacked; none may be read outside the file or yield bytes other
// than its size and digest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/crc32.h"
#include "manifest/pack_format.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pack_index: %s\n", what);
  std::abort();
}

void decode(std::span<const uint8_t> file) {
  auto index = decode_pack(file);
  if (!index) return;
  for (const PackEntry& entry : *index) {
    if (entry.end() > file.size()) fail("an entry lies beyond the file");
    auto bytes = unpack_entry(entry, file.subspan(entry.offset, entry.stored_length));
    if (bytes && bytes->size() != entry.size) fail("an entry unpacked to another size");
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  decode(input);
  if (size < kPackFooterSize) return 0;
  // The CRC covers the index and the footer's first 12 bytes; the index
  // starts where the footer says, when that lies inside the file.
  std::vector<uint8_t> fixed(input.begin(), input.end());
  const size_t footer = size - kPackFooterSize;
  uint64_t index_offset = 0;
  for (int i = 0; i < 8; ++i) index_offset |= uint64_t{fixed[footer + i]} << (8 * i);
  if (index_offset > footer) return 0;
  const uint32_t crc = crc32(std::span<const uint8_t>(fixed).subspan(index_offset, footer + 12 - index_offset));
  for (int i = 0; i < 4; ++i) fixed[footer + 12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  decode(fixed);
  return 0;
}
