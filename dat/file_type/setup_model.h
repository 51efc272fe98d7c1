#ifndef MOSAICOR_DAT_FILE_TYPE_SETUP_MODEL_H_
#define MOSAICOR_DAT_FILE_TYPE_SETUP_MODEL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_cursor.h"
#include "common/math.h"
#include "common/read_error.h"

namespace mosaicor {

struct LocationType {
  uint32_t part_id;
  Frame frame;

  static ReadResult<LocationType> read(ByteCursor& in);
};

// One animation event. The payload is kept as raw bytes, including the
// padding that brings the hook to a multiple of 4 bytes.
struct AnimationHook {
  // Types above this one are not known.
  static constexpr uint32_t kMaxHookType = 26;

  uint32_t hook_type;
  uint32_t hook_param;
  std::vector<uint8_t> payload;

  static ReadResult<AnimationHook> read(ByteCursor& in);
};

// One frame per part of the enclosing setup (the count is not stored with
// the frames), then the hooks.
struct AnimationFrame {
  std::vector<Frame> frames;
  std::vector<AnimationHook> hooks;

  static ReadResult<AnimationFrame> read(ByteCursor& in, uint32_t num_parts);
};

struct CylSphere {
  Vector3 origin;
  float radius;
  float height;

  static ReadResult<CylSphere> read(ByteCursor& in);
};

struct LightInfo {
  Frame viewer_space_location;
  uint32_t color;
  float intensity;
  float falloff;
  float cone_angle;

  static ReadResult<LightInfo> read(ByteCursor& in);
};

// A composite model. The walks follow `parts` only, but the whole record is
// decoded: a setup that fails anywhere has no usable part list.
struct SetupModel {
  static constexpr uint32_t kHasPartValues = 0x1;
  static constexpr uint32_t kHasPartVectors = 0x2;

  uint32_t id;
  uint32_t flags;
  std::vector<uint32_t> parts;  // model DIDs, one per part
  std::optional<std::vector<uint32_t>> part_values;
  std::optional<std::vector<Vector3>> part_vectors;
  std::unordered_map<uint32_t, LocationType> locations_1;
  std::unordered_map<uint32_t, LocationType> locations_2;
  std::unordered_map<uint32_t, AnimationFrame> placements;
  std::vector<CylSphere> cyl_spheres;
  std::vector<Sphere> spheres;
  std::array<uint32_t, 4> scalars;
  Sphere sphere_1;
  Sphere sphere_2;
  std::unordered_map<uint32_t, LightInfo> lights;
  std::array<std::optional<uint32_t>, 5> optional_ids;  // 0 in the data is absent

  // Reads from the cursor's position; the error carries no frame of the
  // setup's own, only those of the nested records.
  static ReadResult<SetupModel> unpack(ByteCursor& in);
  static ReadResult<SetupModel> unpack(std::span<const uint8_t> bytes);
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_FILE_TYPE_SETUP_MODEL_H_
