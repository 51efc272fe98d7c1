#ifndef MOSAICOR_DAT_FILE_TYPE_TEXTURE_H_
#define MOSAICOR_DAT_FILE_TYPE_TEXTURE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_cursor.h"
#include "common/read_error.h"
#include "dat/dat_error.h"

namespace mosaicor {

// The pixel format codes a texture may carry: Direct3D 9 format codes, three
// codes of the game's own, and the DXT four-character codes.
enum class SurfacePixelFormat : uint32_t {
  kUnknown = 0,
  kR8G8B8 = 20,
  kA8R8G8B8 = 21,
  kR5G6B5 = 23,
  kA4R4G4B4 = 26,
  kA8 = 28,
  kP8 = 41,
  kIndex16 = 101,
  kCustom243 = 243,
  kCustom244 = 244,
  kCustom500 = 500,
  kDxt1 = 0x31545844,  // "DXT1" in data order
  kDxt2 = 0x32545844,
  kDxt3 = 0x33545844,
  kDxt4 = 0x34545844,
  kDxt5 = 0x35545844,
};

// None for a code outside the enumeration.
std::optional<SurfacePixelFormat> surface_pixel_format_from_u32(uint32_t raw);

// Whether a texture of this format names its Palette after the pixel data.
bool has_default_palette(std::optional<SurfacePixelFormat> format);

struct Texture {
  uint32_t id;
  uint32_t unknown;
  uint32_t width;
  uint32_t height;
  uint32_t format_raw;  // kept as stored, known format or not
  std::vector<uint8_t> source_data;
  std::optional<uint32_t> default_palette_id;  // only for palette formats

  // Reads the whole asset from position 0; a read failure is `BinRead`.
  static DatResult<Texture> unpack(std::span<const uint8_t> bytes);
  static ReadResult<Texture> read(ByteCursor& in);
  // What unpack would say of the default palette, without copying the
  // pixels: for walks that visit every texture.
  static DatResult<std::optional<uint32_t>> default_palette_of(std::span<const uint8_t> bytes);
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_FILE_TYPE_TEXTURE_H_
