/*
 * Generates deterministic synthetic palette, texture, surface-texture and surface records from one
 * random stream and adds them to a container's file list. `make_surface_chain` builds the kinds in
 * dependency order, so each record refers only to ids already made. Formats, edge lengths, copies
 * and compression are chosen by weighted draws. Pixel data is shaped so that byte compressors
 * behave roughly as they would on real art: block formats get noise, indexed formats get runs,
 * direct colour gets gradients. Every draw comes from the shared `rng`, so any change in the order
 * or number of draws changes every later record.
 */
#include "sample/texture_records.h"

#include <algorithm>
#include <array>

#include "common/byte_writer.h"
#include "dat/file_type/surface.h"
#include "dat/file_type/surface_texture.h"
#include "dat/file_type/texture.h"
#include "dat/record_encoders.h"

namespace mosaicor {

namespace {

// First id of each kind; only palettes and textures also pass `reserved` to their `DidSequence`.
constexpr uint32_t kFirstPalette = 0x04000001;
constexpr uint32_t kFirstSurfaceTexture = 0x05000001;
constexpr uint32_t kFirstTexture = 0x06000001;
constexpr uint32_t kFirstSurface = 0x08000001;

enum class PixelLayout { kBlocks, kIndexed, kDirect };

// One weighted format option; `rng.pick` over the weights chooses among them.
struct FormatChoice {
  SurfacePixelFormat format;
  uint32_t weight;
  PixelLayout layout;
  // For indexed layouts, `unit` also picks the index range in `fill_indexed`: 1 gives 256 values,
  // 2 gives 2048.
  uint32_t unit;  // bytes per 4x4 block, per index or per pixel
};

// Mostly block-compressed, a good share of palette textures, the rest
// direct colour.
constexpr std::array<FormatChoice, 10> kFormats = {{
    {SurfacePixelFormat::kDxt1, 28, PixelLayout::kBlocks, 8},
    {SurfacePixelFormat::kDxt3, 5, PixelLayout::kBlocks, 16},
    {SurfacePixelFormat::kDxt5, 12, PixelLayout::kBlocks, 16},
    {SurfacePixelFormat::kP8, 17, PixelLayout::kIndexed, 1},
    {SurfacePixelFormat::kIndex16, 5, PixelLayout::kIndexed, 2},
    {SurfacePixelFormat::kA8R8G8B8, 10, PixelLayout::kDirect, 4},
    {SurfacePixelFormat::kR8G8B8, 5, PixelLayout::kDirect, 3},
    {SurfacePixelFormat::kR5G6B5, 10, PixelLayout::kDirect, 2},
    {SurfacePixelFormat::kA4R4G4B4, 5, PixelLayout::kDirect, 2},
    {SurfacePixelFormat::kA8, 3, PixelLayout::kDirect, 1},
}};

// Edges 16 to 512; most textures are 64 or 128 pixels wide.
constexpr std::array<uint32_t, 6> kEdgeWeights = {5, 15, 30, 30, 15, 5};

// Palettes and small direct-colour textures are often stored compressed.
constexpr double kCompressedPaletteShare = 0.2;
// Share of direct-colour textures stored compressed, applied only up to `kCompressedTextureLimit`
// bytes.
constexpr double kCompressedTextureShare = 0.3;
constexpr size_t kCompressedTextureLimit = 16 * 1024;
// Share of textures and surfaces that reuse an earlier record's file rather than getting new
// bytes.
constexpr double kCopiedTextureShare = 0.03;
constexpr double kCopiedSurfaceShare = 0.05;

// Weight i stands for edge 16 << i; `usable` keeps only edges within the scale's limit, so a limit
// of 128 draws from {5, 15, 30, 30} among 16, 32, 64 and 128.
uint32_t random_edge(const SampleScale& scale, SampleRng& rng) {
  size_t usable = 0;
  while (usable < kEdgeWeights.size() && (16u << usable) <= scale.max_texture_edge) ++usable;
  return 16u << rng.pick(std::span(kEdgeWeights).first(usable));
}

// Writes the palette id, the entry count, then `count` 32-bit colours; all three sizes are
// multiples of 16, so the ramps fill the palette exactly.
Bytes make_palette(uint32_t id, SampleRng& rng) {
  static constexpr std::array<uint32_t, 3> kSizes = {256, 1024, 2048};
  const uint32_t count = kSizes[rng.below(kSizes.size())];
  ByteWriter out(8 + 4 * count);
  out.u32(id).u32(count);
  // Ramps of 16 entries between random colours, as artists' palettes are.
  uint32_t from = rng.u32() | 0xFF000000u;
  for (uint32_t i = 0; i < count; i += 16) {
    const uint32_t to = rng.u32() | 0xFF000000u;
    for (uint32_t k = 0; k < 16; ++k) {
      uint32_t colour = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t a = (from >> shift) & 0xFF;
        const uint32_t b = (to >> shift) & 0xFF;
        // Linear blend per channel: a = 0, b = 160, k = 4 gives (0 * 12 + 160 * 4) / 16 = 40. k
        // never reaches 16; the next ramp starts at `to`.
        colour |= ((a * (16 - k) + b * k) / 16) << shift;
      }
      out.u32(colour);
    }
    from = to;
  }
  return out.take();
}

// Runs of 1 to 12 equal indices give the data the repetition a compressor finds in real palette
// art.
void fill_indexed(std::vector<uint8_t>& pixels, uint32_t unit, SampleRng& rng) {
  size_t at = 0;
  while (at < pixels.size()) {
    const uint32_t index = rng.below(unit == 1 ? 256 : 2048);
    // The run is a whole number of indices in bytes, so `at` stays a multiple of `unit` until the
    // final, clipped run.
    const size_t run = std::min<size_t>(rng.between(1, 12) * unit, pixels.size() - at);
    for (size_t k = 0; k < run; ++k) {
      // Writes each index low byte first; for Index16, index 0x123 becomes 0x23 then 0x01.
      pixels[at + k] = static_cast<uint8_t>(index >> (8 * ((at + k) % unit)));
    }
    at += run;
  }
}

// Each channel is a base value plus a slope in x and y plus 2 bits of noise, truncated to a byte.
void fill_direct(std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, uint32_t unit,
                 SampleRng& rng) {
  uint32_t base[4], gx[4], gy[4];
  for (uint32_t c = 0; c < 4; ++c) {
    base[c] = rng.below(256);
    gx[c] = rng.below(8);
    gy[c] = rng.below(8);
  }
  size_t at = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint64_t noise = rng.next();
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < unit; ++c, ++at) {
        // A 64-bit draw holds 32 two-bit noise values, so it is refilled every 32 bytes as well as
        // at the start of each row.
        if ((at & 31) == 0) noise = rng.next();
        // For base 100, gx 4 and x = 10, y = 0: 100 + (40 >> 3) = 105, plus noise 0 to 3.
        const uint32_t value = base[c] + ((x * gx[c] + y * gy[c]) >> 3) + (noise & 3);
        noise >>= 2;
        pixels[at] = static_cast<uint8_t>(value);
      }
    }
  }
}

// Pixel data depends on the layout; only indexed textures draw a default palette, so direct
// textures may pass an empty list.
Bytes make_texture(uint32_t id, const FormatChoice& choice, uint32_t width, uint32_t height,
                   const std::vector<uint32_t>& palettes, SampleRng& rng) {
  Texture texture{};
  texture.id = id;
  texture.unknown = 2;
  texture.width = width;
  texture.height = height;
  texture.format_raw = static_cast<uint32_t>(choice.format);
  switch (choice.layout) {
    case PixelLayout::kBlocks:
      // Block-compressed pixels look like noise to any byte compressor.
      texture.source_data.resize(static_cast<size_t>(std::max(width / 4, 1u)) *
                                 std::max(height / 4, 1u) * choice.unit);
      rng.fill(texture.source_data);
      break;
    case PixelLayout::kIndexed:
      texture.source_data.resize(static_cast<size_t>(width) * height * choice.unit);
      fill_indexed(texture.source_data, choice.unit, rng);
      texture.default_palette_id = rng.element(palettes);
      break;
    case PixelLayout::kDirect:
      texture.source_data.resize(static_cast<size_t>(width) * height * choice.unit);
      fill_direct(texture.source_data, width, height, choice.unit, rng);
      break;
  }
  return encode_texture(texture);
}

std::vector<uint32_t> make_textures(const SampleScale& scale, SampleRng& rng,
                                    std::span<const uint32_t> reserved,
                                    const std::vector<uint32_t>& palettes, ContainerFiles& files) {
  // The weights are copied out of `kFormats` because `rng.pick` takes a plain list of weights.
  std::array<uint32_t, kFormats.size()> weights;
  for (size_t i = 0; i < kFormats.size(); ++i) weights[i] = kFormats[i].weight;

  DidSequence dids(kFirstTexture, reserved);
  std::vector<uint32_t> textures;
  std::vector<size_t> made;  // file indices, for copies
  for (uint32_t i = 0; i < scale.textures; ++i) {
    const uint32_t id = dids.next();
    textures.push_back(id);
    // A copy names the index of an earlier file and takes none of the format or size draws below.
    if (!made.empty() && rng.chance(kCopiedTextureShare)) {
      files.add_copy(id, rng.element(made));
      continue;
    }
    const FormatChoice& choice = kFormats[rng.pick(weights)];
    const uint32_t edge = random_edge(scale, rng);
    uint32_t width = edge;
    uint32_t height = edge;
    // In one case of eight the width is halved, in another the height, but never below 16.
    const uint32_t shape = rng.below(8);
    if (shape == 0 && edge > 16) width /= 2;
    if (shape == 1 && edge > 16) height /= 2;
    Bytes bytes = make_texture(id, choice, width, height, palettes, rng);
    // `rng.chance` is drawn only for small direct-colour textures; moving it ahead of the other
    // tests would shift every later draw.
    const bool compress = choice.layout == PixelLayout::kDirect &&
                          bytes.size() <= kCompressedTextureLimit &&
                          rng.chance(kCompressedTextureShare);
    made.push_back(files.add(id, std::move(bytes), compress));
  }
  return textures;
}

std::vector<uint32_t> make_surface_textures(const SampleScale& scale, SampleRng& rng,
                                            const std::vector<uint32_t>& textures,
                                            ContainerFiles& files) {
  // Each surface texture lists 1 to 3 levels, weighted 50/30/20, each an independent pick among
  // all textures.
  static constexpr std::array<uint32_t, 3> kLevelWeights = {50, 30, 20};
  DidSequence dids(kFirstSurfaceTexture, {});
  std::vector<uint32_t> surface_textures;
  for (uint32_t i = 0; i < scale.surface_textures; ++i) {
    SurfaceTexture record{};
    record.id = dids.next();
    record.unknown_int = 2;
    record.unknown_byte = static_cast<uint8_t>(rng.below(2));
    const size_t levels = rng.pick(kLevelWeights) + 1;
    for (size_t k = 0; k < levels; ++k) record.textures.push_back(rng.element(textures));
    surface_textures.push_back(record.id);
    files.add(record.id, encode_surface_texture(record));
  }
  return surface_textures;
}

std::vector<uint32_t> make_surfaces(const SampleScale& scale, SampleRng& rng,
                                    const SurfaceChain& chain, ContainerFiles& files) {
  // 85 % of surfaces are textured and name a surface texture, 25 % of them also a palette and the
  // rest palette 0; the others are flat colour with full alpha.
  static constexpr std::array<uint32_t, 4> kTexturedTypes = {0x2, 0x4, 0x12, 0x104};
  static constexpr std::array<uint32_t, 3> kColourTypes = {0x1, 0x8, 0x11};
  static constexpr std::array<float, 4> kLevels = {0.0f, 0.25f, 0.5f, 1.0f};
  DidSequence dids(kFirstSurface, {});
  std::vector<uint32_t> surfaces;
  std::vector<size_t> made;
  for (uint32_t i = 0; i < scale.surfaces; ++i) {
    const uint32_t id = dids.next();
    surfaces.push_back(id);
    // A surface carries no id of its own, so equal surfaces are equal bytes.
    if (!made.empty() && rng.chance(kCopiedSurfaceShare)) {
      files.add_copy(id, rng.element(made));
      continue;
    }
    Surface surface{};
    if (rng.chance(0.85)) {
      surface.surface_type = kTexturedTypes[rng.below(kTexturedTypes.size())];
      const uint32_t palette = rng.chance(0.25) ? rng.element(chain.palettes) : 0;
      surface.texture_refs = TextureRefs{rng.element(chain.surface_textures), palette};
    } else {
      surface.surface_type = kColourTypes[rng.below(kColourTypes.size())];
      surface.color_value = rng.u32() | 0xFF000000u;
    }
    // Float levels are stored as their bit patterns: translucency 0 or 0.25, luminosity any of the
    // four, diffuse 0.5 or 1.0.
    surface.translucency = std::bit_cast<uint32_t>(kLevels[rng.below(2)]);
    surface.luminosity = std::bit_cast<uint32_t>(kLevels[rng.below(kLevels.size())]);
    surface.diffuse = std::bit_cast<uint32_t>(kLevels[2 + rng.below(2)]);
    made.push_back(files.add(id, encode_surface(surface)));
  }
  return surfaces;
}

}  // namespace

// Palettes, textures, surface textures, then surfaces, each step taking the ids made by the one
// before.
SurfaceChain make_surface_chain(const SampleScale& scale, SampleRng& rng,
                                std::span<const uint32_t> reserved, ContainerFiles& files) {
  SurfaceChain chain;
  DidSequence palette_dids(kFirstPalette, reserved);
  for (uint32_t i = 0; i < scale.palettes; ++i) {
    const uint32_t id = palette_dids.next();
    chain.palettes.push_back(id);
    files.add(id, make_palette(id, rng), rng.chance(kCompressedPaletteShare));
  }
  chain.textures = make_textures(scale, rng, reserved, chain.palettes, files);
  chain.surface_textures = make_surface_textures(scale, rng, chain.textures, files);
  chain.surfaces = make_surfaces(scale, rng, chain, files);
  return chain;
}

// A single 4-byte-per-pixel direct format, so no palette is needed and the empty list is never
// read; the weight is unused.
Bytes make_plain_texture(uint32_t id, uint32_t width, uint32_t height, SampleRng& rng) {
  static constexpr FormatChoice kPlain = {SurfacePixelFormat::kA8R8G8B8, 1, PixelLayout::kDirect,
                                          4};
  return make_texture(id, kPlain, width, height, {}, rng);
}

}  // namespace mosaicor
