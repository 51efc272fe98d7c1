/*
 * Decodes texture records: fixed 32-bit header fields, a signed pixel length and the pixel block,
 * then a palette DID that follows only for palette formats. One template reader serves both entry
 * points. Texture::read copies the pixels into a vector. default_palette_of reads them into a
 * span, so the pixel bytes are never copied. Both unpack and default_palette_of start a cursor at
 * byte 0 and turn any read failure into a bin-read error.
 */
#include "dat/file_type/texture.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/record_reader.h"

namespace mosaicor {

namespace {

// The end-of-data text of a short pixel block, distinct from the primitive
// reads' text.
constexpr const char* kShortPixelDataText = "not enough bytes in reader";

}  // namespace

std::optional<SurfacePixelFormat> surface_pixel_format_from_u32(uint32_t raw) {
  using F = SurfacePixelFormat;
  // Casting before the switch lets each listed enumerator return itself. Any other 32-bit code
  // matches no case and falls through to nullopt, so a raw code of 42 yields no format.
  switch (static_cast<F>(raw)) {
    case F::kUnknown:
    case F::kR8G8B8:
    case F::kA8R8G8B8:
    case F::kR5G6B5:
    case F::kA4R4G4B4:
    case F::kA8:
    case F::kP8:
    case F::kIndex16:
    case F::kCustom243:
    case F::kCustom244:
    case F::kCustom500:
    case F::kDxt1:
    case F::kDxt2:
    case F::kDxt3:
    case F::kDxt4:
    case F::kDxt5:
      return static_cast<F>(raw);
  }
  return std::nullopt;
}

bool has_default_palette(std::optional<SurfacePixelFormat> format) {
  // An optional compares unequal to a value it does not hold, so nullopt (an unknown code) gives
  // false and no palette id is read or written.
  return format == SurfacePixelFormat::kP8 || format == SurfacePixelFormat::kIndex16;
}

namespace {

// A texture's fields, its pixels into `pixels`: a copy, or a view for a
// reader that needs only the palette.
template <typename Pixels>
ReadResult<Texture> read_texture(ByteCursor& in, Pixels& pixels) {
  RecordReader r(in, "Texture");
  Texture texture{};
  int32_t length = 0;
  r.field("id", texture.id);
  r.field("_unknown", texture.unknown);
  r.field("width", texture.width);
  r.field("height", texture.height);
  r.field("format_raw", texture.format_raw);
  r.field("length", length);
  if (length < 0) r.fail(fmt::format("texture length {} is out of range for a size", length));
  // std::max keeps a negative count from reaching the byte read, so a length of -4 reads zero
  // bytes after the failure above is recorded.
  r.bytes("source_data", std::max(length, 0), pixels, kShortPixelDataText);
  // The test uses the stored raw code, so only P8 (41) and Index16 (101) carry the trailing
  // palette id. encode_texture applies the same test, so a record decoded and re-encoded keeps or
  // omits the same four bytes.
  if (has_default_palette(surface_pixel_format_from_u32(texture.format_raw))) {
    r.field("default_palette_id", texture.default_palette_id);
  }
  return r.finish(std::move(texture));
}

}  // namespace

ReadResult<Texture> Texture::read(ByteCursor& in) {
  std::vector<uint8_t> pixels;
  MOSAICOR_ASSIGN_OR_RETURN(Texture texture, read_texture(in, pixels));
  // The pixels land in a local vector and are moved into the texture only once the whole read has
  // succeeded.
  texture.source_data = std::move(pixels);
  return texture;
}

DatResult<std::optional<uint32_t>> Texture::default_palette_of(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  std::span<const uint8_t> pixels;
  // With a span as the target, the pixel block is viewed inside `bytes`. The decoded texture is
  // then dropped and only its palette id is returned.
  MOSAICOR_ASSIGN_OR_RETURN(const Texture texture, read_texture(in, pixels), DatError::bin_read);
  return texture.default_palette_id;
}

DatResult<Texture> Texture::unpack(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  MOSAICOR_ASSIGN_OR_RETURN(Texture texture, read(in), DatError::bin_read);
  return texture;
}

}  // namespace mosaicor
