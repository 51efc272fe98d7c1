#include "dat/file_type/gfx_obj.h"

#include "common/byte_cursor.h"
#include "common/record_reader.h"

namespace mosaicor {

namespace {

constexpr uint64_t kSurfaceCountOffset = 8;

// The count's first byte tells its width: below 0x80 it is the count itself;
// 0x80 to 0xBF prefix one more byte; 0xC0 and up prefix a byte and a u16.
// The top two bits are the width marker, not part of the count.
ReadResult<uint32_t> read_packed_count(ByteCursor& in) {
  RecordReader r(in, nullptr);
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  uint16_t low = 0;
  r.field("b0", b0);
  if (b0 < 0x80) return r.finish(uint32_t{b0});
  r.field("b1", b1);
  const uint32_t high = b0 & 0x3F;
  if (b0 < 0xC0) return r.finish(high << 8 | b1);
  r.field("low", low);
  return r.finish(high << 24 | uint32_t{b1} << 16 | low);
}

}  // namespace

std::optional<std::vector<uint32_t>> read_gfx_obj_surfaces(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  in.set_position(kSurfaceCountOffset);
  RecordReader r(in, nullptr);  // a shortage of any kind just means no list
  uint32_t count = 0;
  std::vector<uint32_t> surfaces;
  r.field("count", count, read_packed_count);
  r.list("surfaces", count, surfaces);
  if (!r.finish()) return std::nullopt;
  return surfaces;
}

}  // namespace mosaicor
