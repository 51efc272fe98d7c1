/*
 * Generates the GfxObj and setup records of the portal container and returns their DIDs. GfxObjs
 * come first, each drawing with one to six of the given surfaces, and about 2% repeat an earlier
 * GfxObj's bytes under a new DID. Setups then take GfxObjs as parts. Those after the leaf share
 * may swap in one or two leaf setups, so nesting stays one level deep. Every choice comes from the
 * caller's rng, so changing the order of generation changes the bytes.
 */
#include "sample/model_records.h"

#include <array>
#include <bit>

#include "common/byte_writer.h"
#include "dat/file_type/setup_model.h"
#include "dat/record_encoders.h"
#include "sample/sample_content.h"

namespace mosaicor {

namespace {

constexpr uint32_t kFirstGfxObj = 0x01000001;
constexpr uint32_t kFirstSetup = 0x02000001;

constexpr double kCopiedGfxObjShare = 0.02;
constexpr double kCompressedGfxObjShare = 0.1;
constexpr double kCompressedSetupShare = 0.1;
// Setups whose parts are GfxObjs only, made first so that later setups can
// use them as parts.
constexpr double kLeafSetupShare = 0.35;
constexpr double kNestedSetupShare = 0.3;
constexpr double kBuildingShare = 0.2;

// The hook types a setup's animation frames use, with their payload sizes.
struct HookShape {
  uint32_t type;
  uint32_t payload;
};
constexpr std::array<HookShape, 11> kHooks = {{
    {0, 0},
    {1, 4},
    {2, 4},
    {3, 28},
    {4, 0},
    {6, 4},
    {7, 16},
    {8, 12},
    {12, 8},
    {13, 40},
    {17, 0},
}};

Bytes make_gfx_obj(uint32_t id, SampleRng& rng, const std::vector<uint32_t>& surfaces) {
  // Entries are drawn independently, so a surface can repeat. `surfaces` must not be empty,
  // because element draws below the size.
  std::vector<uint32_t> used(rng.between(1, 6));
  for (uint32_t& surface : used) surface = rng.element(surfaces);
  Bytes bytes = encode_gfx_obj(used, GfxObjCountForm::kOneByte, id);

  // The geometry after the surface list: vertices, triangles, then the
  // drawing tree, which nothing here reads.
  ByteWriter body;
  // The vertex count is capped at 1500, so it always fits the u16 written next.
  const uint32_t vertices = rng.skewed(4, 40, 1500);
  body.u32(1).u16(static_cast<uint16_t>(vertices));
  const float extent = rng.uniform(0.5f, 20.0f);
  for (uint32_t v = 0; v < vertices; ++v) {
    append_vertex(body, rng, static_cast<uint16_t>(v), extent);
  }
  // One polygon per vertex plus a quarter more: 1500 vertices give 1875 polygons, which still fit
  // a u16.
  const uint32_t polygons = vertices + vertices / 4;
  body.u16(static_cast<uint16_t>(polygons));
  for (uint32_t p = 0; p < polygons; ++p) {
    // Each triangle holds its index, a corner count of 3, two zero fields, a surface index into
    // `used` with 0xFFFF after it, and three vertex indices below `vertices`.
    body.u16(static_cast<uint16_t>(p)).u8(3).u8(0).i32(0);
    body.u16(static_cast<uint16_t>(rng.below(static_cast<uint32_t>(used.size())))).u16(0xFFFF);
    for (int corner = 0; corner < 3; ++corner) body.u16(static_cast<uint16_t>(rng.below(vertices)));
  }
  // The filler for the drawing tree is sized at 8 bytes per polygon.
  append_structured(body, rng, polygons * 8);
  bytes.insert(bytes.end(), body.buffer().begin(), body.buffer().end());
  return bytes;
}

AnimationHook random_hook(SampleRng& rng) {
  const HookShape shape = kHooks[rng.below(kHooks.size())];
  // The payload takes its length from the hook shape and is then filled with random bytes.
  AnimationHook hook{shape.type, rng.below(4), std::vector<uint8_t>(shape.payload)};
  rng.fill(hook.payload);
  return hook;
}

AnimationFrame random_animation_frame(SampleRng& rng, size_t parts) {
  AnimationFrame frame;
  // One frame per part, so the frame lines up with the setup's part list.
  for (size_t i = 0; i < parts; ++i) frame.frames.push_back(random_frame(rng, 2.0f));
  for (uint32_t i = rng.below(3); i > 0; --i) frame.hooks.push_back(random_hook(rng));
  return frame;
}

Sphere random_sphere(SampleRng& rng) {
  return Sphere{{rng.uniform(-1.0f, 1.0f), rng.uniform(-1.0f, 1.0f), rng.uniform(0.0f, 2.0f)},
                rng.uniform(0.1f, 5.0f)};
}

Bytes make_setup(uint32_t id, std::vector<uint32_t> parts, SampleRng& rng,
                 const std::vector<uint32_t>& animations) {
  SetupModel setup{};
  setup.id = id;
  setup.flags = rng.below(4);
  const size_t count = parts.size();
  setup.parts = std::move(parts);
  if (setup.flags & SetupModel::kHasPartValues) {
    setup.part_values.emplace();
    // Part values exist only when their flag bit is set: 0xFFFFFFFF for the first part and 0 for
    // the rest.
    for (size_t i = 0; i < count; ++i) setup.part_values->push_back(i == 0 ? 0xFFFFFFFF : 0);
  }
  if (setup.flags & SetupModel::kHasPartVectors) {
    setup.part_vectors.emplace(count, Vector3{1.0f, 1.0f, 1.0f});
  }
  // Draws 0, 1 or 2 location entries; a draw of 2 fills keys 2 and 1. Each entry names a part
  // below `count`, which is at least 1.
  for (uint32_t key = rng.below(3); key > 0; --key) {
    setup.locations_1[key] =
        LocationType{rng.below(static_cast<uint32_t>(count)), random_frame(rng, 1.0f)};
  }
  if (rng.chance(0.2)) setup.locations_2[1] = LocationType{0, random_frame(rng, 1.0f)};
  // Placement 0x65 is always present, and 0x66 is present in about 30% of setups.
  setup.placements[0x65] = random_animation_frame(rng, count);
  if (rng.chance(0.3)) setup.placements[0x66] = random_animation_frame(rng, count);
  for (uint32_t i = rng.below(3); i > 0; --i) {
    setup.cyl_spheres.push_back(
        CylSphere{{0.0f, 0.0f, 0.0f}, rng.uniform(0.2f, 3.0f), rng.uniform(0.5f, 6.0f)});
  }
  for (uint32_t i = rng.below(4); i > 0; --i) setup.spheres.push_back(random_sphere(rng));
  // The scalars hold the bit patterns of floats, so the stored bytes are exactly the float's.
  for (uint32_t& scalar : setup.scalars) scalar = std::bit_cast<uint32_t>(rng.uniform(0.0f, 4.0f));
  setup.sphere_1 = random_sphere(rng);
  setup.sphere_2 = random_sphere(rng);
  if (rng.chance(0.1)) {
    setup.lights[0] = LightInfo{random_frame(rng, 1.0f), rng.u32(), 1.0f, 8.0f, 0.0f};
  }
  // A default animation is named only when animations exist, and then in about 60% of setups.
  if (!animations.empty() && rng.chance(0.6)) setup.optional_ids[0] = rng.element(animations);
  return encode_setup_model(setup);
}

}  // namespace

ModelSet make_models(const SampleScale& scale, SampleRng& rng,
                     const std::vector<uint32_t>& surfaces, const std::vector<uint32_t>& animations,
                     ContainerFiles& files) {
  ModelSet models;
  DidSequence gfx_dids(kFirstGfxObj, {});
  std::vector<size_t> made;
  for (uint32_t i = 0; i < scale.gfx_objs; ++i) {
    const uint32_t id = gfx_dids.next();
    models.gfx_objs.push_back(id);
    // `made` holds only generated files, never copies. The first GfxObj is therefore always
    // generated, and every copy's source has real bytes. The copy's DID still joins gfx_objs, so
    // setups can use it.
    if (!made.empty() && rng.chance(kCopiedGfxObjShare)) {
      files.add_copy(id, rng.element(made));
      continue;
    }
    made.push_back(
        files.add(id, make_gfx_obj(id, rng, surfaces), rng.chance(kCompressedGfxObjShare)));
  }

  DidSequence setup_dids(kFirstSetup, {});
  std::vector<uint32_t> leaf_setups;
  // At small scale, 250 setups give 87 leaves. When truncation gives 0, the empty check below
  // still makes the first setup a leaf.
  const auto leaf_count = static_cast<uint32_t>(scale.setups * kLeafSetupShare);
  for (uint32_t i = 0; i < scale.setups; ++i) {
    const uint32_t id = setup_dids.next();
    const bool leaf = i < leaf_count || leaf_setups.empty();
    const bool building = rng.chance(kBuildingShare);
    // Buildings, about 20% of setups, get 3 to 8 parts; the others get 1 to 5.
    std::vector<uint32_t> parts(building ? rng.between(3, 8) : rng.between(1, 5));
    // gfx_objs must not be empty, or element would draw below 0.
    for (uint32_t& part : parts) part = rng.element(models.gfx_objs);
    if (!leaf && rng.chance(kNestedSetupShare)) {
      for (uint32_t k = rng.between(1, 2); k > 0; --k) {
        // The part slots are drawn independently, so both swaps can land on the same part.
        parts[rng.below(static_cast<uint32_t>(parts.size()))] = rng.element(leaf_setups);
      }
    }
    models.setups.push_back(id);
    if (leaf) leaf_setups.push_back(id);
    if (building) models.buildings.push_back(id);
    files.add(id, make_setup(id, std::move(parts), rng, animations),
              rng.chance(kCompressedSetupShare));
  }
  return models;
}

}  // namespace mosaicor
