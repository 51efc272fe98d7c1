#ifndef MOSAICOR_DAT_VISUAL_CHAIN_H_
#define MOSAICOR_DAT_VISUAL_CHAIN_H_

#include <cstdint>
#include <optional>

#include "dat/file_type/gfx_obj.h"
#include "dat/file_type/setup_model.h"
#include "dat/file_type/surface.h"
#include "dat/file_type/surface_texture.h"
#include "dat/file_type/texture.h"
#include "dat/landblock/landblock_info.h"
#include "dat/resource.h"

namespace mosaicor {

// The visual chain of a placed model, shared by the boot keep-set walk and
// the boot pack verification so that the two cannot drift apart: which
// fields are followed, the depth limit, and that only the last texture of a
// SurfaceTexture counts. What differs between the walks lives in the
// visitor:
//
//   std::optional<Bytes> enter(uint32_t did)  // record the DID; its bytes,
//                                             // or nothing to stop here; a
//                                             // span of bytes that outlive
//                                             // the walk will do too
//   void undecodable(uint32_t did)            // fetched but did not decode
//   void palette(uint32_t did)                // a referenced palette
inline constexpr unsigned kMaxModelDepth = 4;

inline constexpr uint8_t kGfxObjTopByte = 0x01;
inline constexpr uint8_t kSetupTopByte = 0x02;

template <typename Visitor>
void walk_surface(Visitor& visitor, uint32_t surface_id) {
  auto surface_bytes = visitor.enter(surface_id);
  if (!surface_bytes) return;
  auto surface = Surface::unpack(*surface_bytes);
  if (!surface) return visitor.undecodable(surface_id);
  if (!surface->texture_refs) return;
  const TextureRefs refs = *surface->texture_refs;
  if (refs.orig_palette_id != 0) visitor.palette(refs.orig_palette_id);

  auto surface_texture_bytes = visitor.enter(refs.orig_texture_id);
  if (!surface_texture_bytes) return;
  auto surface_texture = SurfaceTexture::unpack(*surface_texture_bytes);
  if (!surface_texture) return visitor.undecodable(refs.orig_texture_id);
  if (surface_texture->textures.empty()) return;

  const uint32_t texture_id = surface_texture->textures.back();
  auto texture_bytes = visitor.enter(texture_id);
  if (!texture_bytes) return;
  auto palette = Texture::default_palette_of(*texture_bytes);
  if (!palette) return visitor.undecodable(texture_id);
  if (*palette) visitor.palette(**palette);
}

template <typename Visitor>
void walk_model(Visitor& visitor, uint32_t did, unsigned depth) {
  if (depth > kMaxModelDepth) return;
  auto bytes = visitor.enter(did);
  if (!bytes) return;
  switch (static_cast<uint8_t>(did >> 24)) {
    case kGfxObjTopByte: {
      auto surfaces = read_gfx_obj_surfaces(*bytes);
      if (!surfaces) return visitor.undecodable(did);
      for (uint32_t surface_id : *surfaces) walk_surface(visitor, surface_id);
      return;
    }
    case kSetupTopByte: {
      auto setup = SetupModel::unpack(std::span<const uint8_t>(*bytes));
      if (!setup) return visitor.undecodable(did);
      for (uint32_t part : setup->parts) walk_model(visitor, part, depth + 1);
      return;
    }
    default:
      return;
  }
}

// Every model a landblock places: all objects, then all buildings.
template <typename Visitor>
void walk_landblock_models(Visitor& visitor, const LandblockInfo& info) {
  for (const Stab& object : info.objects) walk_model(visitor, object.id, 0);
  for (const BuildInfo& building : info.buildings) walk_model(visitor, building.model_id, 0);
}

// The DID of a landblock's LandblockInfo record in eor/cell.
inline uint32_t landblock_info_did(uint32_t landblock) {
  return static_cast<uint32_t>(landblock << 16) + 0xFFFEu;
}

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_VISUAL_CHAIN_H_
