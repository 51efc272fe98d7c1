#ifndef MOSAICOR_DAT_FILE_TYPE_SURFACE_H_
#define MOSAICOR_DAT_FILE_TYPE_SURFACE_H_

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_cursor.h"
#include "common/read_error.h"

namespace mosaicor {

// A textured surface's references: its SurfaceTexture and, unless 0, a
// Palette.
struct TextureRefs {
  uint32_t orig_texture_id;
  uint32_t orig_palette_id;

  static ReadResult<TextureRefs> read(ByteCursor& in);
};

// Exactly one of `texture_refs` and `color_value` is present, chosen by
// `surface_type`.
struct Surface {
  // `surface_type` bits that make a surface textured.
  static constexpr uint32_t kTexturedMask = 0x6;

  uint32_t surface_type;
  std::optional<TextureRefs> texture_refs;
  std::optional<uint32_t> color_value;
  uint32_t translucency;
  uint32_t luminosity;
  uint32_t diffuse;

  static ReadResult<Surface> unpack(std::span<const uint8_t> bytes);
  static ReadResult<Surface> read(ByteCursor& in);
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_FILE_TYPE_SURFACE_H_
