/*
 * Builds every record of the portal container from its own random stream in a fixed order. The
 * fixed start records come first, then the loose records (animations, environments, sounds and
 * other tables), then the surface chain, then the models. Each later step uses DIDs the earlier
 * steps produced. The resulting DID lists are gathered into a catalog that the other containers
 * refer to.
 */
#include "sample/portal_world.h"

#include <algorithm>
#include <array>

#include "common/byte_writer.h"
#include "sample/model_records.h"
#include "sample/sample_content.h"
#include "sample/sample_rng.h"
#include "sample/texture_records.h"

namespace mosaicor {

namespace {

constexpr uint64_t kPortalStream = 1;

// The records every client loads at start, whatever the spawn area: the
// boot pack carries them by DID, so the world must hold them.
struct FixedRecord {
  uint32_t id;
  uint32_t size;  // for a texture, its edge in pixels
  bool texture;
};
constexpr std::array<FixedRecord, 10> kFixedRecords = {{
    {0x0E000002, 5000, false},
    {0x0E000007, 1200, false},
    {0x0E000004, 20000, false},
    {0x0E00000E, 3000, false},
    {0x0E000018, 60000, false},
    {0x4D4F544B, 64, false},
    {0x40000000, 24000, false},
    {0x06005EE5, 128, true},
    {0x06005EE6, 64, true},
    {0x14000000, 2000, false},
}};
// The DIDs of kFixedRecords, in the same order, computed at compile time for make_surface_chain.
constexpr std::array<uint32_t, kFixedRecords.size()> kFixedDids = [] {
  std::array<uint32_t, kFixedRecords.size()> dids{};
  for (size_t i = 0; i < kFixedRecords.size(); ++i) dids[i] = kFixedRecords[i].id;
  return dids;
}();

// The records outside the visual chain, by top byte of their DIDs.
enum class OtherKind { kAnimation, kEnvironment, kSound, kOther };
struct OtherShape {
  uint32_t top_byte;
  OtherKind kind;
  uint32_t weight;
  uint32_t mean_size;
  uint32_t max_size;
};
constexpr std::array<OtherShape, 9> kOthers = {{
    {0x03, OtherKind::kAnimation, 25, 3000, 40000},
    {0x0D, OtherKind::kEnvironment, 10, 6000, 60000},
    {0x0A, OtherKind::kSound, 6, 40000, 250000},
    {0x09, OtherKind::kOther, 10, 5000, 50000},
    {0x0F, OtherKind::kOther, 10, 200, 2000},
    {0x11, OtherKind::kOther, 10, 150, 1000},
    {0x20, OtherKind::kOther, 8, 500, 4000},
    {0x32, OtherKind::kOther, 10, 400, 3000},
    {0x33, OtherKind::kOther, 11, 300, 3000},
}};
constexpr double kCompressedOtherShare = 0.15;

struct OtherRecords {
  std::vector<uint32_t> animations;
  std::vector<uint32_t> environments;
  std::vector<uint32_t> all;
};

OtherRecords make_other_records(const SampleScale& scale, SampleRng& rng, ContainerFiles& files) {
  std::array<uint32_t, kOthers.size()> weights;
  std::array<uint32_t, kOthers.size()> next_index;
  for (size_t i = 0; i < kOthers.size(); ++i) {
    weights[i] = kOthers[i].weight;
    // Per-kind counters start at 1, so the first animation is 0x03000001 and the first sound
    // 0x0A000001.
    next_index[i] = 1;
  }
  // The first two are an environment and an animation, so that even the
  // tiniest world has one of each for cells and setups to name.
  constexpr std::array<size_t, 2> kFirstKinds = {1, 0};
  OtherRecords records;
  for (uint32_t i = 0; i < scale.other_portal; ++i) {
    // kFirstKinds indexes kOthers: 1 is the 0x0D environment kind and 0 the 0x03 animation kind.
    // Later kinds are drawn by weight; the weights sum to 100, so about a quarter of the draws are
    // animations.
    const size_t which = i < kFirstKinds.size() ? kFirstKinds[i] : rng.pick(weights);
    const OtherShape& shape = kOthers[which];
    const uint32_t id = (shape.top_byte << 24) | next_index[which]++;
    const uint32_t size = rng.skewed(16, shape.mean_size, shape.max_size);
    ByteWriter out(size);
    out.u32(id);
    if (shape.kind == OtherKind::kSound) {
      // A wave header, then sample data that no byte compressor shrinks.
      out.u16(1).u16(1).u32(22050).u32(44100).u16(2).u16(16);
      // The record is 24 bytes longer than the drawn size: a 4-byte DID, a 16-byte wave header and
      // a 4-byte length come before `size` random bytes.
      std::vector<uint8_t> samples(size);
      rng.fill(samples);
      out.u32(size).bytes(samples);
    } else {
      append_structured(out, rng, size);
    }
    if (shape.kind == OtherKind::kAnimation) records.animations.push_back(id);
    if (shape.kind == OtherKind::kEnvironment) records.environments.push_back(id);
    records.all.push_back(id);
    // The && short-circuits, so sounds are never marked compressed and draw no chance from the
    // stream. Other kinds are marked about 15% of the time.
    files.add(id, out.take(), shape.kind != OtherKind::kSound && rng.chance(kCompressedOtherShare));
  }
  return records;
}

void make_fixed_records(SampleRng& rng, ContainerFiles& files) {
  for (const FixedRecord& record : kFixedRecords) {
    // The two texture entries become square plain textures with the given edge. The rest are their
    // DID followed by `size` bytes of filler, and none is marked compressed.
    if (record.texture) {
      files.add(record.id, make_plain_texture(record.id, record.size, record.size, rng));
      continue;
    }
    ByteWriter out(record.size + 4);
    out.u32(record.id);
    append_structured(out, rng, record.size);
    files.add(record.id, out.take());
  }
}

}  // namespace

// Only the top byte is compared, so any DID whose top byte matches a kind in kOthers counts,
// whether or not it was made. For example, 0x0A000005 counts and 0x0E000002 does not.
bool is_loose_portal_record(uint32_t id) {
  return std::ranges::any_of(kOthers, [id](const OtherShape& shape) {
    return shape.top_byte == id >> 24;
  });
}

PortalWorld make_portal_world(const SampleScale& scale, uint64_t seed) {
  SampleRng rng(seed, kPortalStream);
  PortalWorld world;
  // All steps share one rng, so reordering these calls changes the bytes of every later record.
  // The models also need the animations and surfaces made before them.
  make_fixed_records(rng, world.files);
  OtherRecords others = make_other_records(scale, rng, world.files);
  SurfaceChain chain = make_surface_chain(scale, rng, kFixedDids, world.files);
  ModelSet models = make_models(scale, rng, chain.surfaces, others.animations, world.files);

  PortalCatalog& catalog = world.catalog;
  catalog.scenery = models.gfx_objs;
  catalog.scenery.insert(catalog.scenery.end(), models.setups.begin(), models.setups.end());
  // Falls back to all setups when no setup happened to be drawn as a building.
  catalog.buildings = models.buildings.empty() ? models.setups : models.buildings;
  catalog.environments = std::move(others.environments);
  catalog.surfaces = std::move(chain.surfaces);
  catalog.textures = std::move(chain.textures);
  catalog.others = std::move(others.all);
  return world;
}

}  // namespace mosaicor
