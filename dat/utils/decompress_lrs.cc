#include "dat/utils/decompress_lrs.h"

#include <algorithm>
#include <cstring>

#include "common/byte_cursor.h"

namespace mosaicor {

size_t lrs_output_bound(std::span<const uint8_t> stored) {
  if (stored.size() < 4) return stored.size();
  const uint32_t declared = ByteCursor::load<uint32_t>(stored.data());
  // One control byte and eight back-references (17 body bytes) yield at most
  // 136 bytes, so no body expands beyond 8 bytes per byte: the declared
  // length cannot make the buffer bigger than that.
  return static_cast<size_t>(std::min<uint64_t>(declared, 8 * uint64_t{stored.size() - 4}));
}

size_t decompress_lrs_into(std::span<const uint8_t> stored, std::span<uint8_t> out) {
  if (stored.size() < 4) {
    if (!stored.empty()) std::memcpy(out.data(), stored.data(), stored.size());
    return stored.size();
  }
  const std::span<const uint8_t> body = stored.subspan(4);
  const size_t limit = std::min(lrs_output_bound(stored), out.size());
  if (limit == 0 || body.empty()) return 0;

  size_t produced = 0;
  size_t i = 0;
  uint8_t control = 0;
  int control_bits = 0;
  for (;;) {
    if (control_bits == 0) {
      control = body[i++];
      control_bits = 8;
    }
    --control_bits;
    if ((control >> control_bits) & 1) {
      if (body.size() - i < 2) break;
      const uint8_t lo = body[i];
      const uint8_t hi = body[i + 1];
      i += 2;
      const size_t distance = lo + 256 * (hi >> 4);
      const size_t count = (hi & 0x0F) + 2;
      // Distance 0 marks the end; with no output yet there is nothing a
      // reference could copy, so that ends the data as well.
      if (distance == 0 || produced == 0) break;
      for (size_t k = 0; k < count && produced < limit; ++k) {
        // Reaching back before the start repeats the first byte.
        const size_t from = produced >= distance ? produced - distance : 0;
        out[produced++] = out[from];
      }
    } else {
      if (i == body.size()) break;
      out[produced++] = body[i++];
    }
    if (produced >= limit || i == body.size()) break;
  }
  return produced;
}

Bytes decompress_lrs(std::span<const uint8_t> stored) {
  Bytes out(lrs_output_bound(stored));
  out.resize(decompress_lrs_into(stored, out));
  return out;
}

}  // namespace mosaicor
