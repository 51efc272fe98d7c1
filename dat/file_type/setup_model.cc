#include "dat/file_type/setup_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/record_reader.h"

namespace mosaicor {

namespace {

// Smallest encoded sizes, which bound what a declared count may reserve.
constexpr size_t kVector3Size = 12;
constexpr size_t kSphereSize = 16;
constexpr size_t kFrameSize = 28;
constexpr size_t kCylSphereSize = 20;
constexpr size_t kMinHookSize = 8;
constexpr size_t kLocationEntrySize = 4 + 32;
constexpr size_t kLightEntrySize = 4 + 44;
constexpr size_t kMinPlacementEntrySize = 4 + 4;  // key and hook count, no parts

// Fixed payload sizes by hook type. Type 5 sizes itself from its own data.
constexpr uint32_t kVariableHookType = 5;
constexpr std::array<uint8_t, AnimationHook::kMaxHookType + 1> kHookPayloadSize = {
    0, 4, 4, 28, 0, 0, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40};

// The payload of a hook of `hook_type` starting at the cursor, including the
// padding that brings the whole hook (8 header bytes plus payload) to a
// multiple of 4. Unknown types have none.
uint64_t padded_payload_size(uint32_t hook_type, const ByteCursor& in) {
  if (hook_type > AnimationHook::kMaxHookType) return 0;
  uint64_t size = kHookPayloadSize[hook_type];
  if (hook_type == kVariableHookType) {
    // A byte, then a u16 whose top bit announces a second u16. When the data
    // ends before the u16, the payload read itself reports the shortage.
    ByteCursor ahead = in;
    (void)ahead.skip(1);
    auto tag = ahead.read<uint16_t>();
    size = tag && (*tag & 0x8000) ? 5 : 3;
  }
  return (size + 3) & ~uint64_t{3};
}

ReadResult<std::optional<uint32_t>> read_optional_id(ByteCursor& in) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t id, in.read<uint32_t>());
  return id == 0 ? std::nullopt : std::optional<uint32_t>(id);
}

}  // namespace

ReadResult<LocationType> LocationType::read(ByteCursor& in) {
  RecordReader r(in, "LocationType");
  LocationType location{};
  r.field("part_id", location.part_id);
  r.field("frame", location.frame, read_frame);
  return r.finish(location);
}

ReadResult<AnimationHook> AnimationHook::read(ByteCursor& in) {
  RecordReader r(in, nullptr);  // hooks carry no context frames
  AnimationHook hook{};
  r.field("hook_type", hook.hook_type);
  r.field("hook_param", hook.hook_param);
  if (hook.hook_type > kMaxHookType) {
    r.fail(fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type));
  }
  r.bytes("payload", padded_payload_size(hook.hook_type, in), hook.payload);
  return r.finish(std::move(hook));
}

ReadResult<AnimationFrame> AnimationFrame::read(ByteCursor& in, uint32_t num_parts) {
  RecordReader r(in, nullptr);  // only the nested records add frames
  AnimationFrame frame;
  r.list("frames", num_parts, kFrameSize, frame.frames, read_frame);
  r.counted_list<uint32_t>("hooks", kMinHookSize, frame.hooks, AnimationHook::read);
  return r.finish(std::move(frame));
}

ReadResult<CylSphere> CylSphere::read(ByteCursor& in) {
  RecordReader r(in, "CylSphere");
  CylSphere cyl{};
  r.field("origin", cyl.origin, read_vector3);
  r.field("radius", cyl.radius);
  r.field("height", cyl.height);
  return r.finish(cyl);
}

ReadResult<LightInfo> LightInfo::read(ByteCursor& in) {
  RecordReader r(in, "LightInfo");
  LightInfo light{};
  r.field("viewer_space_location", light.viewer_space_location, read_frame);
  r.field("color", light.color);
  r.field("intensity", light.intensity);
  r.field("falloff", light.falloff);
  r.field("cone_angle", light.cone_angle);
  return r.finish(light);
}

ReadResult<SetupModel> SetupModel::unpack(ByteCursor& in) {
  RecordReader r(in, nullptr);  // the setup's own fields carry no context frames
  SetupModel setup{};
  uint32_t num_parts = 0;
  int32_t num_placements = 0;
  auto read_placement = [&num_parts](ByteCursor& c) { return AnimationFrame::read(c, num_parts); };

  r.field("id", setup.id);
  r.field("flags", setup.flags);
  r.field("num_parts", num_parts);
  r.list("parts", num_parts, setup.parts);
  if (setup.flags & kHasPartValues) r.list("part_values", num_parts, setup.part_values.emplace());
  if (setup.flags & kHasPartVectors) {
    r.list("part_vectors", num_parts, kVector3Size, setup.part_vectors.emplace(), read_vector3);
  }
  r.counted_map<uint32_t>("locations_1", kLocationEntrySize, setup.locations_1, LocationType::read);
  r.counted_map<uint32_t>("locations_2", kLocationEntrySize, setup.locations_2, LocationType::read);
  r.field("num_placements", num_placements);
  if (num_placements < 0) {
    r.fail(fmt::format("SetupModel 0x{:08X} declared negative placement count {}", setup.id,
                       num_placements));
  }
  r.map("placements", std::max(num_placements, 0), kMinPlacementEntrySize, setup.placements,
        read_placement);
  r.counted_list<uint32_t>("cyl_spheres", kCylSphereSize, setup.cyl_spheres, CylSphere::read);
  r.counted_list<uint32_t>("spheres", kSphereSize, setup.spheres, read_sphere);
  for (uint32_t& scalar : setup.scalars) r.field("scalars", scalar);
  r.field("sphere_1", setup.sphere_1, read_sphere);
  r.field("sphere_2", setup.sphere_2, read_sphere);
  r.counted_map<uint32_t>("lights", kLightEntrySize, setup.lights, LightInfo::read);
  for (auto& id : setup.optional_ids) r.field("optional_ids", id, read_optional_id);
  return r.finish(std::move(setup));
}

ReadResult<SetupModel> SetupModel::unpack(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  return unpack(in);
}

}  // namespace mosaicor
