/*
 * Decodes a SurfaceTexture from the cursor: two u32 words, one byte, then a u32 count and that
 * many u32 texture DIDs.
 */
#include "dat/file_type/surface_texture.h"

#include "common/record_reader.h"

namespace mosaicor {

ReadResult<SurfaceTexture> SurfaceTexture::read(ByteCursor& in) {
  RecordReader r(in, "SurfaceTexture");
  SurfaceTexture texture{};
  r.field("id", texture.id);
  r.field("unknown_int", texture.unknown_int);
  r.field("unknown_byte", texture.unknown_byte);
  // The count follows the single byte unaligned, at offset 9.
  r.counted_list<uint32_t>("textures", texture.textures);
  return r.finish(std::move(texture));
}

// Starts at byte 0, so with a count of 2 the DIDs fill bytes 13 to 20.
ReadResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  return read(in);
}

}  // namespace mosaicor
