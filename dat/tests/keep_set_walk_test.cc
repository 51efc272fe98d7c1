/*
 * Checks which portal and cell keys compute_boot_keep_set keeps for a spawn landblock. The tests
 * first pin spawn_neighborhood_cells, then compare the whole keep set against a hand-built list
 * drawn from the spawn_world fixture bundle. Further tests probe the depth limit on Setup chains,
 * the order in which records are first reached, landblock ids above 16 bits, and the BundleSource
 * lookup wrapper. Results are compared after sorting, so the keep set's iteration order is never
 * relied on.
 */
#include "dat/keep_set_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dat/record_encoders.h"
#include "dat/testing/spawn_world.h"

namespace mosaicor {
namespace {

using namespace spawn_world;

// Copies the set into a vector and sorts it, so two keep sets, or a keep set and an expected list,
// can be compared element by element whatever order the set iterates in.
std::vector<ResourceKey> sorted(const KeepSet& keep) {
  std::vector<ResourceKey> keys(keep.begin(), keep.end());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Keys are built with known_namespace so they equal the keys the walk inserts for the portal and
// cell labels.
ResourceKey portal(uint32_t id) { return ResourceKey{known_namespace(kPortalLabel), id}; }
ResourceKey cell(uint32_t id) { return ResourceKey{known_namespace(kCellLabel), id}; }

TEST(SpawnNeighborhoodTest, OrderAndMapEdges) {
  struct Case {
    uint32_t landblock;
    std::vector<uint32_t> cells;
  };
  // Each landblock byte is stepped by -1, 0 and +1, and neighbours that would leave 0x00 to 0xFF
  // are dropped. This gives nine cells in the middle, six on one edge and four in a corner, in
  // ascending order. The last case shows that bits above 16 are ignored.
  const Case cases[] = {
      {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
      {0xFF00, {0xFE00, 0xFE01, 0xFF00, 0xFF01}},
      {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
      {0x00B4, {0x00B3, 0x00B4, 0x00B5, 0x01B3, 0x01B4, 0x01B5}},
      {0x1A9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spawn_neighborhood_cells(c.landblock), c.cells) << std::hex << c.landblock;
  }
}

TEST(KeepSetWalkTest, EmptyBundleKeepsSeedsAndNeighbourhoodRecords) {
  // With no bundle entries the walk reaches nothing beyond its starting points: 10 portal seeds
  // plus two cell records (low halves 0xFFFF and 0xFFFE) for each of the 9 neighbourhood
  // landblocks, 10 + 18 = 28.
  const KeepSet keep = compute_boot_keep_set(AssetBundle{}, 0xA9B4);
  EXPECT_EQ(keep.size(), 28u);
  EXPECT_TRUE(keep.contains(cell(0xA8B3FFFF)));
  EXPECT_TRUE(keep.contains(cell(0xA8B3FFFE)));
  EXPECT_TRUE(keep.contains(portal(0x14000000)));
  EXPECT_TRUE(keep.contains(portal(0x4D4F544B)));
}

TEST(KeepSetWalkTest, SpawnWorldKeepsExactlyTheVisualChain) {
  const KeepSet keep = compute_boot_keep_set(bundle(), kLandblock);

  std::vector<ResourceKey> expected;
  for (uint32_t seed : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u,
                        0x4D4F544Bu, 0x40000000u, 0x06005EE5u, 0x06005EE6u, 0x14000000u}) {
    expected.push_back(portal(seed));
  }
  // Each neighbourhood landblock contributes its two cell records; for example, 0xA8B3 gives
  // 0xA8B3FFFF and 0xA8B3FFFE.
  for (uint32_t l : spawn_neighborhood_cells(kLandblock)) {
    expected.push_back(cell((l << 16) | 0xFFFF));
    expected.push_back(cell((l << 16) | 0xFFFE));
  }
  // Every fixture record reachable within the walk's limits; kTexFirst, the sixth deep-chain Setup
  // and kFarGfx are the ones left out, as checked below.
  for (uint32_t id : {kSetupA, kGfxB, kSurfTextured, kPaletteSurf, kSurfTex1, kTexShared,
                      kPaletteTex, kSurfShared, kSurfTex2, kSetupB, kGfxD, kSurfColor,
                      kMissingModel, kOddModel, kGfxC, kSelfSetup}) {
    expected.push_back(portal(id));
  }
  // Setups at depths 0 to 4 are kept; the sixth of the chain is past the limit.
  for (size_t i = 0; i < 5; ++i) expected.push_back(portal(kDeepChain[i]));
  std::sort(expected.begin(), expected.end());

  EXPECT_EQ(sorted(keep), expected);
  EXPECT_FALSE(keep.contains(portal(kTexFirst))) << "only the last texture counts";
  EXPECT_FALSE(keep.contains(portal(kDeepChain[5])));
  EXPECT_FALSE(keep.contains(portal(kFarGfx)));
}

// Only the low 16 bits of the boot landblock select the neighbourhood, so 0x1A9B4 yields the same
// set as 0xA9B4.
TEST(KeepSetWalkTest, BootLandblockAboveSixteenBitsMatchesItsLowBits) {
  EXPECT_EQ(sorted(compute_boot_keep_set(bundle(), 0x1A9B4)),
            sorted(compute_boot_keep_set(bundle(), 0xA9B4)));
}

TEST(KeepSetWalkTest, SetupFirstReachedTooDeepLosesItsParts) {
  // The deep chain's fifth Setup is reached at depth 4 from 0xA8B4 first;
  // 0xA9B4, walked later, places it directly (depth 0), but it is not walked
  // again, so its part stays out.
  AssetBundle world = bundle();
  LandblockInfo info{};
  info.objects.push_back(Stab{kDeepChain[4], Frame{}});
  // Overwrites the fixture's record under cell(kInfo) with one that places the fifth deep-chain
  // Setup directly.
  world.entries.insert_or_assign(cell(kInfo), encode_landblock_info(info));
  const KeepSet keep = compute_boot_keep_set(world, kLandblock);
  EXPECT_TRUE(keep.contains(portal(kDeepChain[4])));
  EXPECT_FALSE(keep.contains(portal(kDeepChain[5])));
}

TEST(BundleSourceTest, ReturnsCopiesAndNamesMissingKeys) {
  AssetBundle world = bundle();
  // BundleSource serves bytes from the entries map: a present key returns bytes equal to the
  // stored ones, and an absent key fails with an error naming the namespace label and id.
  BundleSource source(world.entries);
  auto bytes = source.get_file_by_key(portal(kPaletteSurf));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, world.entries.at(portal(kPaletteSurf)));

  auto missing = source.get_file_by_key(portal(kPaletteSurf + 0x100));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Other error: BundleSource: missing eor/portal:0x04000101");
}

}  // namespace
}  // namespace mosaicor
