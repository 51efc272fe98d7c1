/*
 * Declares the SurfaceTexture record and its two entry points.
 */
#ifndef MOSAICOR_DAT_FILE_TYPE_SURFACE_TEXTURE_H_
#define MOSAICOR_DAT_FILE_TYPE_SURFACE_TEXTURE_H_

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_cursor.h"
#include "common/read_error.h"

namespace mosaicor {

// A surface's texture levels: `textures` holds Texture DIDs.
struct SurfaceTexture {
  uint32_t id;
  uint32_t unknown_int;
  uint8_t unknown_byte;
  std::vector<uint32_t> textures;

  static ReadResult<SurfaceTexture> unpack(std::span<const uint8_t> bytes);
  // Reads from the cursor's current position, whereas unpack makes a fresh cursor over the whole
  // span and starts at byte 0.
  static ReadResult<SurfaceTexture> read(ByteCursor& in);
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_FILE_TYPE_SURFACE_TEXTURE_H_
