/*
 * Serializes decoded asset structs back into the byte layouts their readers consume, through a
 * chaining ByteWriter, with fields in reader order. Small shared writers handle frames, vectors,
 * spheres, portals, buildings, hooks and lights, and the record encoders compose them. Unordered
 * maps go through one key-sorting helper so the output never depends on hash iteration order.
 * Container sizes are narrowed to the width each layout stores. Flag-gated fields are written only
 * when the record's flags, surface type or pixel format call for them, with zeros for absent
 * optionals.
 */
#include "dat/record_encoders.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace mosaicor {

namespace {

// Writes the entries of an unordered map in key order, so the bytes do not
// depend on the map's iteration order.
template <typename Map, typename WriteValue>
void write_entries_in_key_order(ByteWriter& out, const Map& map, WriteValue write_value) {
  // Only the keys are copied and sorted. Each value is then fetched with at(), which cannot throw
  // because every key came from the same map.
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  for (auto key : keys) {
    out.u32(key);
    write_value(out, map.at(key));
  }
}

void write_stab(ByteWriter& out, const Stab& stab) {
  out.u32(stab.id);
  write_frame(out, stab.frame);
}

void write_portal(ByteWriter& out, const PortalInternal& portal) {
  out.u16(portal.flags).u16(portal.other_cell_id).u16(portal.other_portal_id);
  // The count is narrowed to 16 bits, the width PortalInternal::read takes for num_stabs.
  out.u16(static_cast<uint16_t>(portal.stab_list.size()));
  for (uint16_t stab : portal.stab_list) out.u16(stab);
  // This mirrors the reader's skip. Three stabs give 8 header bytes plus 6 list bytes, and 2 zero
  // bytes bring the portal to 16.
  if (portal.stab_list.size() % 2 == 1) out.zeros(2);
}

void write_building(ByteWriter& out, const BuildInfo& building) {
  out.u32(building.model_id);
  write_frame(out, building.frame);
  // num_leaves precedes the portal count, the order BuildInfo::read expects.
  out.u32(building.num_leaves).u32(static_cast<uint32_t>(building.portals.size()));
  for (const PortalInternal& portal : building.portals) write_portal(out, portal);
}

void write_location(ByteWriter& out, const LocationType& location) {
  out.u32(location.part_id);
  write_frame(out, location.frame);
}

void write_hook(ByteWriter& out, const AnimationHook& hook) {
  // No length precedes the payload; its bytes follow the type and parameter directly.
  out.u32(hook.hook_type).u32(hook.hook_param).bytes(hook.payload);
}

void write_animation_frame(ByteWriter& out, const AnimationFrame& frame) {
  // No frame count is written; the frames are written as stored, so their number must match the
  // setup's part count for the record to read back.
  for (const Frame& part_frame : frame.frames) write_frame(out, part_frame);
  out.u32(static_cast<uint32_t>(frame.hooks.size()));
  for (const AnimationHook& hook : frame.hooks) write_hook(out, hook);
}

void write_cyl_sphere(ByteWriter& out, const CylSphere& cyl) {
  write_vector3(out, cyl.origin);
  out.f32(cyl.radius).f32(cyl.height);
}

void write_light(ByteWriter& out, const LightInfo& light) {
  write_frame(out, light.viewer_space_location);
  out.u32(light.color).f32(light.intensity).f32(light.falloff).f32(light.cone_angle);
}

void write_location_map(ByteWriter& out, const std::unordered_map<uint32_t, LocationType>& map) {
  out.u32(static_cast<uint32_t>(map.size()));
  write_entries_in_key_order(out, map, write_location);
}

}  // namespace

void write_vector3(ByteWriter& out, const Vector3& v) { out.f32(v.x).f32(v.y).f32(v.z); }

void write_quaternion(ByteWriter& out, const Quaternion& q) {
  out.f32(q.w).f32(q.x).f32(q.y).f32(q.z);
}

void write_sphere(ByteWriter& out, const Sphere& s) {
  write_vector3(out, s.center);
  out.f32(s.radius);
}

void write_frame(ByteWriter& out, const Frame& f) {
  write_vector3(out, f.origin);
  write_quaternion(out, f.orientation);
}

Bytes encode_landblock_info(const LandblockInfo& info) {
  ByteWriter out;
  // The object count is a u32, while the building count that follows the objects is a u16 paired
  // with pack_mask, as LandblockInfo::read reads them.
  out.u32(info.id).u32(info.num_cells).u32(static_cast<uint32_t>(info.objects.size()));
  for (const Stab& stab : info.objects) write_stab(out, stab);
  out.u16(static_cast<uint16_t>(info.buildings.size())).u16(info.pack_mask);
  for (const BuildInfo& building : info.buildings) write_building(out, building);
  if (info.pack_mask & LandblockInfo::kHasRestrictionTable) {
    // If the flag is set but the table is absent, an empty table is written: count 0, bucket hint
    // 0, no entries. The reader ignores the bucket hint, so 0 is always written for it.
    const RestrictionTable table = info.restriction_tables.value_or(RestrictionTable{});
    out.u16(static_cast<uint16_t>(table.tables.size())).u16(0);
    write_entries_in_key_order(out, table.tables,
                               [](ByteWriter& w, uint32_t value) { w.u32(value); });
  }
  return out.take();
}

Bytes encode_setup_model(const SetupModel& setup) {
  const size_t num_parts = setup.parts.size();
  ByteWriter out;
  out.u32(setup.id).u32(setup.flags).u32(static_cast<uint32_t>(num_parts));
  for (uint32_t part : setup.parts) out.u32(part);
  if (setup.flags & SetupModel::kHasPartValues) {
    // When the flag is set but the values are absent, value_or supplies num_parts zeros. For
    // example, 3 parts write 12 zero bytes, keeping the layout the flag announces.
    for (uint32_t value : setup.part_values.value_or(std::vector<uint32_t>(num_parts))) out.u32(value);
  }
  if (setup.flags & SetupModel::kHasPartVectors) {
    for (const Vector3& v : setup.part_vectors.value_or(std::vector<Vector3>(num_parts))) {
      write_vector3(out, v);
    }
  }
  // Each location map carries its own u32 count before its key-sorted entries.
  write_location_map(out, setup.locations_1);
  write_location_map(out, setup.locations_2);
  // The placement count is the one count written as a signed 32-bit value.
  out.i32(static_cast<int32_t>(setup.placements.size()));
  write_entries_in_key_order(out, setup.placements, write_animation_frame);
  out.u32(static_cast<uint32_t>(setup.cyl_spheres.size()));
  for (const CylSphere& cyl : setup.cyl_spheres) write_cyl_sphere(out, cyl);
  out.u32(static_cast<uint32_t>(setup.spheres.size()));
  for (const Sphere& sphere : setup.spheres) write_sphere(out, sphere);
  // The scalars and the optional ids are written without a count; an absent id is written as 0.
  for (uint32_t scalar : setup.scalars) out.u32(scalar);
  write_sphere(out, setup.sphere_1);
  write_sphere(out, setup.sphere_2);
  out.u32(static_cast<uint32_t>(setup.lights.size()));
  write_entries_in_key_order(out, setup.lights, write_light);
  for (const auto& id : setup.optional_ids) out.u32(id.value_or(0));
  return out.take();
}

Bytes encode_gfx_obj(std::span<const uint32_t> surfaces, GfxObjCountForm form, uint32_t id) {
  const auto count = static_cast<uint32_t>(surfaces.size());
  ByteWriter out;
  // The second u32 is always written as 0; the surface reader skips it.
  out.u32(id).u32(0);
  switch (form) {
    case GfxObjCountForm::kOneByte:
      assert(count <= 0x7F);
      out.u8(static_cast<uint8_t>(count));
      break;
    case GfxObjCountForm::kTwoBytes:
      assert(count <= 0x3FFF);
      // The top bits 10 mark the two-byte form and carry the count's high six bits. For example,
      // 200 gives 0x80 then 0xC8.
      out.u8(static_cast<uint8_t>(0x80 | count >> 8)).u8(static_cast<uint8_t>(count));
      break;
    case GfxObjCountForm::kFourBytes:
      assert(count <= 0x3FFFFFFF);
      // The top bits 11 mark the four-byte form with count bits 29..24 in the first byte and bits
      // 23..16 in the second. The low 16 bits follow as one u16.
      out.u8(static_cast<uint8_t>(0xC0 | count >> 24)).u8(static_cast<uint8_t>(count >> 16));
      out.u16(static_cast<uint16_t>(count));
      break;
  }
  for (uint32_t surface : surfaces) out.u32(surface);
  return out.take();
}

Bytes encode_gfx_obj(std::span<const uint32_t> surfaces) {
  const size_t count = surfaces.size();
  // The shortest form that fits is chosen: 127 fits one byte, 128 needs two, and 16384 needs four.
  const GfxObjCountForm form = count <= 0x7F     ? GfxObjCountForm::kOneByte
                               : count <= 0x3FFF ? GfxObjCountForm::kTwoBytes
                                                 : GfxObjCountForm::kFourBytes;
  return encode_gfx_obj(surfaces, form);
}

Bytes encode_surface(const Surface& surface) {
  ByteWriter out;
  out.u32(surface.surface_type);
  // The textured bits decide whether a texture DID and palette DID follow, or a single color
  // value. An absent optional writes zeros.
  if (surface.surface_type & Surface::kTexturedMask) {
    const TextureRefs refs = surface.texture_refs.value_or(TextureRefs{});
    out.u32(refs.orig_texture_id).u32(refs.orig_palette_id);
  } else {
    out.u32(surface.color_value.value_or(0));
  }
  out.u32(surface.translucency).u32(surface.luminosity).u32(surface.diffuse);
  return out.take();
}

Bytes encode_surface_texture(const SurfaceTexture& texture) {
  ByteWriter out;
  out.u32(texture.id).u32(texture.unknown_int).u8(texture.unknown_byte);
  out.u32(static_cast<uint32_t>(texture.textures.size()));
  for (uint32_t did : texture.textures) out.u32(did);
  return out.take();
}

Bytes encode_texture(const Texture& texture) {
  ByteWriter out;
  out.u32(texture.id).u32(texture.unknown).u32(texture.width).u32(texture.height);
  // The pixel length goes out as int32, the signed field Texture's reader checks for negatives.
  out.u32(texture.format_raw).i32(static_cast<int32_t>(texture.source_data.size()));
  out.bytes(texture.source_data);
  if (has_default_palette(surface_pixel_format_from_u32(texture.format_raw))) {
    out.u32(texture.default_palette_id.value_or(0));
  }
  return out.take();
}

}  // namespace mosaicor
