/*
 * Decodes a Surface record: a type word, then either texture references or a colour, then three
 * u32 fields in fixed order.
 */
#include "dat/file_type/surface.h"

#include "common/record_reader.h"

namespace mosaicor {

ReadResult<TextureRefs> TextureRefs::read(ByteCursor& in) {
  RecordReader r(in, "TextureRefs");
  TextureRefs refs{};
  r.field("orig_texture_id", refs.orig_texture_id);
  r.field("orig_palette_id", refs.orig_palette_id);
  return r.finish(refs);
}

ReadResult<Surface> Surface::read(ByteCursor& in) {
  RecordReader r(in, "Surface");
  Surface surface{};
  r.field("surface_type", surface.surface_type);
  // Either bit of 0x6 selects the 8-byte TextureRefs, so type 0x2 or 0x4 reads two ids while 0x1
  // reads one u32 colour. The fields after it sit 4 bytes apart between the two forms.
  if (surface.surface_type & kTexturedMask) {
    r.field("texture_refs", surface.texture_refs, TextureRefs::read);
  } else {
    r.field("color_value", surface.color_value);
  }
  r.field("translucency", surface.translucency);
  r.field("luminosity", surface.luminosity);
  r.field("diffuse", surface.diffuse);
  return r.finish(std::move(surface));
}

ReadResult<Surface> Surface::unpack(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  return read(in);
}

}  // namespace mosaicor
