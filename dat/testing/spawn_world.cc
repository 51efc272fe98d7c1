/*
 * Encodes each record of the spawn world with the record encoders. The helpers fill only the ids,
 * links and sizes the walks follow and leave every other field at its default. entries lists every
 * record with its label, adding the kDeepChain setups in a loop. bundle then keys the same records
 * by namespace and file id.
 */
#include "dat/testing/spawn_world.h"

#include "dat/record_encoders.h"

namespace mosaicor::spawn_world {
namespace {

Bytes setup(uint32_t id, std::vector<uint32_t> parts) {
  SetupModel model{};
  model.id = id;
  model.parts = std::move(parts);
  return encode_setup_model(model);
}

// Textured surfaces use surface_type 0x2 with texture references, while the colour-only surface
// below uses 0x1 with a colour value.
Bytes textured_surface(uint32_t surface_texture, uint32_t palette) {
  Surface s{};
  s.surface_type = 0x2;
  s.texture_refs = TextureRefs{surface_texture, palette};
  return encode_surface(s);
}

Bytes surface_texture(uint32_t id, std::vector<uint32_t> textures) {
  SurfaceTexture st{};
  st.id = id;
  st.textures = std::move(textures);
  return encode_surface_texture(st);
}

// A 4x4 texture with 16 source bytes, all equal to the low byte of its id: kTexShared, 0x06000001,
// gets sixteen 0x01 bytes.
Bytes texture(uint32_t id, uint32_t format, std::optional<uint32_t> palette) {
  Texture t{};
  t.id = id;
  t.width = 4;
  t.height = 4;
  t.format_raw = format;
  t.source_data.assign(16, static_cast<uint8_t>(id));
  t.default_palette_id = palette;
  return encode_texture(t);
}

// Objects become Stabs and buildings become BuildInfos, each placed at a default Frame.
Bytes landblock_info(uint32_t id, std::vector<uint32_t> objects, std::vector<uint32_t> buildings) {
  LandblockInfo info{};
  info.id = id;
  for (uint32_t object : objects) info.objects.push_back(Stab{object, Frame{}});
  for (uint32_t model : buildings) info.buildings.push_back(BuildInfo{model, Frame{}, 0, {}});
  return encode_landblock_info(info);
}

// Raw text, for records the walks should only keep or should fail to decode.
Bytes blob(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

std::vector<Entry> entries() {
  const std::string portal(kPortalLabel), cell(kCellLabel), local(kLocalLabel);
  std::vector<Entry> all = {
      {cell, kInfo, landblock_info(kInfo, {kSetupA, kGfxB, kMissingModel, kOddModel}, {kGfxC})},
      {cell, kLandRecord, blob("landblock terrain")},
      {cell, kBrokenInfo, blob("xx")},
      {cell, kDeepInfo, landblock_info(kDeepInfo, {kDeepChain[0], kSelfSetup}, {})},
      {cell, kFarInfo, landblock_info(kFarInfo, {kFarGfx}, {})},
      {cell, 0xA9B40100, blob("environment cell")},
      {portal, kSetupA, setup(kSetupA, {kGfxB, kSetupB})},
      {portal, kSetupB, setup(kSetupB, {kGfxD})},
      {portal, kGfxB, encode_gfx_obj(std::vector<uint32_t>{kSurfTextured, kSurfShared})},
      {portal, kGfxC, encode_gfx_obj(std::vector<uint32_t>{kSurfShared})},
      {portal, kGfxD, encode_gfx_obj(std::vector<uint32_t>{kSurfColor})},
      {portal, kOddModel, blob("neither gfx nor setup")},
      {portal, kSurfTextured, textured_surface(kSurfTex1, kPaletteSurf)},
      {portal, kSurfShared, textured_surface(kSurfTex2, 0)},
      {portal, kSurfColor, [] {
         Surface s{};
         s.surface_type = 0x1;
         s.color_value = 0xFF00FF00;
         return encode_surface(s);
       }()},
      {portal, kSurfTex1, surface_texture(kSurfTex1, {kTexFirst, kTexShared})},
      {portal, kSurfTex2, surface_texture(kSurfTex2, {kTexShared})},
      {portal, kTexFirst, texture(kTexFirst, 21, std::nullopt)},
      {portal, kTexShared, texture(kTexShared, 41, kPaletteTex)},
      {portal, kPaletteSurf, blob("palette for a surface")},
      {portal, kPaletteTex, blob("palette for a texture")},
      {portal, kSelfSetup, setup(kSelfSetup, {kSelfSetup})},
      {portal, kFarGfx, encode_gfx_obj(std::vector<uint32_t>{kSurfColor})},
      {portal, kSeedPresent, blob("seed")},
      {portal, kUnrelated, blob("same bytes twice")},
      {portal, kDuplicateOfUnrelated, blob("same bytes twice")},
      {local, kLocalString, blob("local strings")},
  };
  // Links each setup to the next one. The last, 0x02000015, gets an empty part list, so the chain
  // ends there.
  for (size_t i = 0; i < std::size(kDeepChain); ++i) {
    std::vector<uint32_t> parts;
    if (i + 1 < std::size(kDeepChain)) parts.push_back(kDeepChain[i + 1]);
    all.push_back({portal, kDeepChain[i], setup(kDeepChain[i], parts)});
  }
  return all;
}

AssetBundle bundle() {
  AssetBundle result;
  for (Entry& e : entries()) {
    // insert_or_assign means a repeated namespace and id would keep the later bytes. The bytes are
    // moved out of the temporary list, which is discarded.
    result.entries.insert_or_assign(ResourceKey{known_namespace(e.label), e.file_id},
                                    std::move(e.bytes));
  }
  return result;
}

}  // namespace mosaicor::spawn_world
