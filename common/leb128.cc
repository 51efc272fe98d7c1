#include "common/leb128.h"

namespace mosaicor {

ReadResult<uint64_t> read_leb128(ByteCursor& in) {
  const uint64_t start = in.position();
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    auto byte = in.read<uint8_t>();
    if (!byte) {
      in.set_position(start);
      return std::unexpected(std::move(byte.error()));
    }
    const uint64_t group = *byte & 0x7F;
    // The tenth byte may only carry bit 63; anything beyond that, or an
    // eleventh byte, cannot be a 64-bit value.
    if (shift >= 64 || (shift == 63 && group > 1)) {
      const uint64_t at = in.position() - 1;
      in.set_position(start);
      return std::unexpected(ReadError::message("LEB128 value does not fit in 64 bits", at));
    }
    value |= group << shift;
    if ((*byte & 0x80) == 0) return value;
  }
}

}  // namespace mosaicor
