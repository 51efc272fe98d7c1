// The readers along a model's visual chain: GfxObj surface lists, surfaces,
// surface textures and textures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/every_cut.h"

#include "common/byte_writer.h"
#include "dat/file_type/gfx_obj.h"
#include "dat/file_type/surface.h"
#include "dat/file_type/surface_texture.h"
#include "dat/file_type/texture.h"
#include "dat/testing/allocation_probe.h"
#include "dat/record_encoders.h"

namespace mosaicor {
namespace {

using Frames = std::vector<std::string>;

// Builds the text one error frame shows for a field inside a record.
std::string frame_text(const std::string& field, const std::string& record) {
  return "While parsing field '" + field + "' in " + record;
}

// --- GfxObj surface lists ---

TEST(GfxObjSurfacesTest, EveryCountFormGivesTheSameList) {
  // 300 surfaces: more than the one-byte form holds, so only the two- and four-byte forms are
  // tried.
  std::vector<uint32_t> many(300);
  for (uint32_t i = 0; i < many.size(); ++i) many[i] = 0x08000000 + i;
  const std::vector<uint32_t> few = {0x08000001, 0x08000002, 0x08000003};
  const struct {
    const std::vector<uint32_t>& surfaces;
    GfxObjCountForm form;
    size_t list_offset;
  } cases[] = {
      {few, GfxObjCountForm::kOneByte, 9},    {few, GfxObjCountForm::kTwoBytes, 10},
      {few, GfxObjCountForm::kFourBytes, 12}, {many, GfxObjCountForm::kTwoBytes, 10},
      {many, GfxObjCountForm::kFourBytes, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_offset);
    Bytes bytes = encode_gfx_obj(c.surfaces, c.form, 0x01000042);
    // 8 bytes lead, then the count in 1, 2 or 4 bytes, then 4 bytes per surface id.
    ASSERT_EQ(bytes.size(), c.list_offset + 4 * c.surfaces.size());
    const size_t full_size = bytes.size();
    // The reader stops after the list, so trailing bytes make no difference.
    bytes.insert(bytes.end(), 64, 0xFF);  // the rest of the GfxObj is not read
    EXPECT_EQ(read_gfx_obj_surfaces(bytes), c.surfaces);
    // No partial list at any shorter length.
    expect_every_prefix_fails(std::span(bytes).first(full_size), read_gfx_obj_surfaces);
  }
}

TEST(GfxObjSurfacesTest, PackedCountEdges) {
  // A first count byte with its top bit set asks for a second count byte; here the pair gives 256.
  Bytes two_byte_256 = {0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00};
  two_byte_256.resize(10 + 4 * 256, 0x11);
  // A first count byte of 0xC0 asks for four count bytes, which here give 1.
  const Bytes four_byte_one = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x01, 0x00, 0x07, 0, 0, 0x08};
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<uint32_t>> surfaces;
  } cases[] = {
      {"8 bytes", Bytes(8, 0), std::nullopt},
      {"empty list", Bytes(9, 0), std::vector<uint32_t>{}},
      {"2-byte count cut off", {0, 0, 0, 0, 0, 0, 0, 0, 0x80}, std::nullopt},
      {"4-byte count cut off", {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x01}, std::nullopt},
      {"256 in two bytes", two_byte_256, std::vector<uint32_t>(256, 0x11111111)},
      {"1 in four bytes", four_byte_one, std::vector<uint32_t>{0x08000007}},
      {"one DID short", {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 8}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any shortfall, whether in the lead, the count or the list, gives nullopt rather than a
    // partial list.
    EXPECT_EQ(read_gfx_obj_surfaces(c.bytes), c.surfaces);
  }
}

TEST(GfxObjSurfacesTest, HugeCountGivesNoneWithoutReserving) {
  // The largest four-byte count, followed by a single id.
  const Bytes largest = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 8};
  AllocationProbe probe;
  EXPECT_EQ(read_gfx_obj_surfaces(largest), std::nullopt);
  EXPECT_LT(probe.largest(), 4096u);
}

// --- Surfaces ---

TEST(SurfaceTest, TypeBitsOneAndTwoChooseTextureRefs) {
  // Each of these types has bit 1 or bit 2 set (0x2 or 0x4), so the texture refs follow.
  const uint32_t textured[] = {0x2, 0x4, 0x6, 0x12};
  for (uint32_t type : textured) {
    SCOPED_TRACE(type);
    Surface original{type, TextureRefs{0x05000010, 0x04000020}, std::nullopt, 1, 2, 3};
    const Bytes bytes = encode_surface(original);
    // 24 bytes: type, two ids, and three trailing words.
    ASSERT_EQ(bytes.size(), 24u);
    auto surface = Surface::unpack(bytes);
    ASSERT_TRUE(surface) << surface.error().to_string();
    ASSERT_TRUE(surface->texture_refs);
    EXPECT_EQ(surface->texture_refs->orig_texture_id, 0x05000010u);
    EXPECT_EQ(surface->texture_refs->orig_palette_id, 0x04000020u);
    EXPECT_FALSE(surface->color_value);
    EXPECT_EQ(encode_surface(*surface), bytes);
  }
  const uint32_t colored[] = {0x0, 0x1, 0x8, 0x19};
  for (uint32_t type : colored) {
    SCOPED_TRACE(type);
    Surface original{type, std::nullopt, 0xFF00FF00, 1, 2, 3};
    const Bytes bytes = encode_surface(original);
    // 20 bytes: type, one color word, and the same three trailing words.
    ASSERT_EQ(bytes.size(), 20u);
    auto surface = Surface::unpack(bytes);
    ASSERT_TRUE(surface);
    EXPECT_FALSE(surface->texture_refs);
    EXPECT_EQ(surface->color_value, 0xFF00FF00u);
    EXPECT_EQ(encode_surface(*surface), bytes);
  }
}

TEST(SurfaceTest, EveryCutNamesItsField) {
  const std::string refs = frame_text("texture_refs", "Surface");
  // by_word[i] gives the frames expected for a cut within the i-th 4-byte word. The texture ids
  // carry an extra texture_refs frame.
  const struct {
    Surface surface;
    std::vector<Frames> by_word;  // frames of a cut inside each 4-byte word
  } cases[] = {
      {{0x2, TextureRefs{1, 0}, std::nullopt, 1, 2, 3},
       {{frame_text("surface_type", "Surface")},
        {frame_text("orig_texture_id", "TextureRefs"), refs},
        {frame_text("orig_palette_id", "TextureRefs"), refs},
        {frame_text("translucency", "Surface")},
        {frame_text("luminosity", "Surface")},
        {frame_text("diffuse", "Surface")}}},
      {{0x1, std::nullopt, 7, 1, 2, 3},
       {{frame_text("surface_type", "Surface")},
        {frame_text("color_value", "Surface")},
        {frame_text("translucency", "Surface")},
        {frame_text("luminosity", "Surface")},
        {frame_text("diffuse", "Surface")}}},
  };
  for (const auto& c : cases) {
    expect_every_cut_fails(encode_surface(c.surface), Surface::read,
                           [&](size_t cut, const ReadError& error) {
                             EXPECT_EQ(error.frame_texts(), c.by_word[cut / 4]);
                           });
  }
}

// --- Surface textures ---

TEST(SurfaceTextureTest, DecodesTheTextureList) {
  // Fields are id, unknown_int, unknown_byte, then the texture list.
  const SurfaceTexture original{0x05000001, 0x22, 0x7F, {0x06000001, 0x06000002}};
  const Bytes bytes = encode_surface_texture(original);
  // 4 + 4 + 1 + a 4-byte count + 8 for two ids = 21.
  ASSERT_EQ(bytes.size(), 21u);
  auto texture = SurfaceTexture::unpack(bytes);
  ASSERT_TRUE(texture) << texture.error().to_string();
  EXPECT_EQ(texture->id, 0x05000001u);
  EXPECT_EQ(texture->unknown_byte, 0x7F);
  EXPECT_EQ(texture->textures, (std::vector<uint32_t>{0x06000001, 0x06000002}));

  // Thirteen bytes: the count sits unaligned at offset 9.
  const Bytes empty = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0};
  // The count at offset 9 is zero, so the texture list is empty.
  auto no_textures = SurfaceTexture::unpack(empty);
  ASSERT_TRUE(no_textures);
  EXPECT_EQ(no_textures->unknown_byte, 3);
  EXPECT_TRUE(no_textures->textures.empty());
}

TEST(SurfaceTextureTest, EveryCutNamesItsField) {
  const Bytes full = encode_surface_texture({1, 2, 3, {4, 5}});
  expect_every_cut_fails(full, SurfaceTexture::read, [](size_t cut, const ReadError& error) {
    // Cuts 0 to 3 land in id, 4 to 7 in unknown_int, 8 in the single byte, and 9 onward in the
    // count or list.
    const char* field = cut < 4 ? "id" : cut < 8 ? "unknown_int" : cut < 9 ? "unknown_byte" : "textures";
    EXPECT_EQ(error.frame_texts(), Frames{frame_text(field, "SurfaceTexture")});
  });
}

TEST(SurfaceTextureTest, HugeCountFailsWithoutReserving) {
  // Both counts are far beyond the two ids that follow, so the read runs out of data inside
  // textures without reserving space.
  for (uint32_t count : {0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    ByteWriter out;
    out.u32(1).u32(2).u8(3).u32(count).u32(0x06000001).u32(0x06000002);
    AllocationProbe probe;
    auto texture = SurfaceTexture::unpack(out.buffer());
    const size_t largest = probe.largest();
    ASSERT_FALSE(texture);
    EXPECT_EQ(texture.error().cause(), ReadError::Cause::kEndOfData);
    EXPECT_EQ(texture.error().frame_texts(), Frames{frame_text("textures", "SurfaceTexture")});
    EXPECT_LT(largest, 4096u);
  }
}

// --- Textures ---

TEST(TextureTest, PaletteDidFollowsOnlyPaletteFormats) {
  // Only formats 41 and 101 carry a default palette id after the pixel data.
  const struct {
    uint32_t format;
    bool palette;
  } cases[] = {
      {41, true},        {101, true},       {21, false}, {0, false},
      {0x31545844, false}, {0x12345678, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    Texture original{0x06000001, 9, 2, 2, c.format, {1, 2, 3, 4}, std::nullopt};
    if (c.palette) original.default_palette_id = 0x04000007;
    const Bytes bytes = encode_texture(original);
    // 24 header bytes + 4 data bytes, plus 4 more when the palette id is present.
    ASSERT_EQ(bytes.size(), 28u + (c.palette ? 4 : 0));
    auto texture = Texture::unpack(bytes);
    ASSERT_TRUE(texture) << texture.error().to_string();
    EXPECT_EQ(texture->format_raw, c.format);
    EXPECT_EQ(texture->source_data, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(texture->default_palette_id, original.default_palette_id);
    EXPECT_EQ(encode_texture(*texture), bytes);
    // The walks read the palette alone, with the same verdict.
    auto palette = Texture::default_palette_of(bytes);
    ASSERT_TRUE(palette);
    // default_palette_of gives the same palette value as the full unpack.
    EXPECT_EQ(*palette, original.default_palette_id);
  }

  // No pixel data: 24 bytes, or 28 with the palette.
  auto bare = Texture::unpack(encode_texture({1, 0, 0, 0, 21, {}, std::nullopt}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->source_data.empty());
  EXPECT_FALSE(bare->default_palette_id);
  const Bytes paletted = encode_texture({1, 0, 0, 0, 41, {}, 0x04000001});
  ASSERT_EQ(paletted.size(), 28u);
  // A paletted texture cut before its palette id fails.
  EXPECT_FALSE(Texture::unpack(prefix(paletted, 24)));
}

TEST(TextureTest, EveryCutNamesItsField) {
  const Bytes full = encode_texture({1, 2, 3, 4, 101, {9, 9, 9}, 0x04000001});
  const char* fixed[] = {"id", "_unknown", "width", "height", "format_raw", "length"};
  expect_every_cut_fails(full, Texture::read, [&](size_t cut, const ReadError& error) {
    // 31 bytes: six fixed words up to 24, three data bytes up to 27, then the palette id.
    const std::string field = cut < 24 ? fixed[cut / 4] : cut < 27 ? "source_data" : "default_palette_id";
    // The texts differ: a short source_data reports too few bytes, while a short fixed field or
    // palette id reports an unfilled buffer.
    EXPECT_EQ(error.cause_text(), field == "source_data" ? "not enough bytes in reader"
                                                         : "failed to fill whole buffer");
    EXPECT_EQ(error.frame_texts(), Frames{frame_text(field, "Texture")});

    auto wrapped = Texture::unpack(prefix(full, cut));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().kind(), DatError::Kind::kBinRead);
    // default_palette_of must also refuse every cut.
    EXPECT_FALSE(Texture::default_palette_of(prefix(full, cut)));
  });
}

TEST(TextureTest, NegativeLengthIsOutOfRange) {
  ByteWriter out;
  // A length of -1 follows format 21 (which has no palette).
  out.u32(1).u32(0).u32(0).u32(0).u32(21).i32(-1).zeros(16);
  auto texture = Texture::unpack(out.buffer());
  ASSERT_FALSE(texture);
  ASSERT_EQ(texture.error().kind(), DatError::Kind::kBinRead);
  const ReadError& error = *texture.error().read_error();
  EXPECT_EQ(error.cause(), ReadError::Cause::kMessage);
  EXPECT_NE(error.cause_text().find("-1"), std::string::npos) << error.cause_text();
  EXPECT_NE(error.cause_text().find("out of range"), std::string::npos) << error.cause_text();
  // The position is 24, just after the length was read.
  EXPECT_EQ(error.position(), 24u);
  EXPECT_TRUE(error.frames().empty());
}

TEST(TextureTest, HugeLengthFailsWithoutReserving) {
  ByteWriter out;
  // A length of 0x7FFFFFFF with only 64 bytes present.
  out.u32(1).u32(0).u32(0).u32(0).u32(41).i32(0x7FFFFFFF).zeros(64);
  AllocationProbe probe;
  auto texture = Texture::unpack(out.buffer());
  const size_t largest = probe.largest();
  ASSERT_FALSE(texture);
  EXPECT_EQ(texture.error().read_error()->cause_text(), "not enough bytes in reader");
  EXPECT_EQ(texture.error().read_error()->frame_texts(),
            Frames{frame_text("source_data", "Texture")});
  EXPECT_LT(largest, 4096u);
}

TEST(SurfacePixelFormatTest, AcceptsExactlyTheListedCodes) {
  // Each accepted code maps to the enum value with the same number.
  const uint32_t known[] = {0,   20,  21,  23,         26,         28,         41,         101,
                            243, 244, 500, 0x31545844, 0x32545844, 0x33545844, 0x34545844, 0x35545844};
  for (uint32_t code : known) {
    auto format = surface_pixel_format_from_u32(code);
    ASSERT_TRUE(format) << code;
    EXPECT_EQ(static_cast<uint32_t>(*format), code);
  }
  // The neighbours of each accepted code, and unrelated values, are all rejected.
  const uint32_t unknown[] = {1,   19,  22,  24,         27,         29,        40,         42,
                              100, 102, 242, 245,        499,        501,       0x30545844, 0x36545844,
                              0x12345678, 0xFFFFFFFF};
  for (uint32_t code : unknown) EXPECT_FALSE(surface_pixel_format_from_u32(code)) << code;

  // The four-character codes read as their letters in data order.
  const Bytes dxt1 = {'D', 'X', 'T', '1'};
  ByteCursor in(dxt1);
  // The four letters, read as a u32 by ByteCursor, give the code for kDxt1.
  EXPECT_EQ(surface_pixel_format_from_u32(*in.read<uint32_t>()), SurfacePixelFormat::kDxt1);
}

}  // namespace
}  // namespace mosaicor
