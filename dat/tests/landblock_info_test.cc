/*
 * Tests LandblockInfo decoding. A sample record is encoded with encode_landblock_info, decoded and
 * re-encoded, then truncated at every length and at chosen offsets. Each failure must carry the
 * stack of 'While parsing field' frames of its enclosing records. Further cases build raw bytes
 * with ByteWriter to pin the pack_mask rule for the restriction table and the padding after odd
 * stab lists. They also check that huge declared counts fail at end of data without a large
 * allocation. Offsets in the cases follow the layout noted above sample_landblock.
 */
#include "dat/landblock/landblock_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/every_cut.h"

#include "common/byte_writer.h"
#include "dat/testing/allocation_probe.h"
#include "dat/record_encoders.h"

namespace mosaicor {
namespace {

using Frames = std::vector<std::string>;

// Fills the seven floats of a Frame with consecutive values from seed: origin takes seed to seed +
// 2 and orientation seed + 3 to seed + 6. Each frame in the sample is therefore distinct, and a
// float read into the wrong field shows up.
Frame frame_from(float seed) {
  return Frame{{seed, seed + 1, seed + 2}, {seed + 3, seed + 4, seed + 5, seed + 6}};
}

// Two objects, then two buildings (the first with portals of 3, 0 and 2
// stabs), then a restriction table. Offsets used by the cut tests: objects
// at 12 and 44, num_buildings 76, pack_mask 78, first building 80 (its
// portals at 120, 136 and 144), second building 156, restriction table 196;
// 216 bytes in all.
LandblockInfo sample_landblock() {
  LandblockInfo info{};
  info.id = 0xA9B4FFFE;
  info.num_cells = 5;
  info.objects = {{0x02000123, frame_from(1)}, {0x01000456, frame_from(10)}};
  info.pack_mask = 0x0003;
  // The first building's portals hold an odd stab count, an empty list and an even count, so both
  // padded and unpadded stab lists are encoded.
  info.buildings = {
      {0x01000789, frame_from(20), 7,
       {{0x1, 0x0101, 2, {1, 2, 3}}, {0x2, 0x0102, 3, {}}, {0x0, 0x0103, 4, {5, 6}}}},
      {0x02000ABC, frame_from(30), 0, {}},
  };
  // Two entries give the table 4 bytes of count and bucket size plus 2 x 8 bytes of pairs, which
  // ends the record at 196 + 20 = 216.
  info.restriction_tables = RestrictionTable{{{0x10, 0x20}, {0x5, 0x9}}};
  return info;
}

// Expects a failed decode and returns its frame texts, innermost first. A success, or an error of
// another kind, yields an empty list, so the caller's comparison fails instead of reading a
// read_error that is not there.
Frames frames_of(const DatResult<LandblockInfo>& result) {
  EXPECT_FALSE(result);
  if (result || result.error().kind() != DatError::Kind::kBinRead) return {};
  return result.error().read_error()->frame_texts();
}

TEST(LandblockInfoTest, DecodesTheDidsTheWalksFollow) {
  Bytes bytes = encode_landblock_info(sample_landblock());
  ASSERT_EQ(bytes.size(), 216u);
  // Keeps the exact 216 bytes before trailing data is appended, so the round trip below is
  // compared with the encoder's own output.
  const Bytes encoded = bytes;
  bytes.insert(bytes.end(), {0xDE, 0xAD});  // trailing bytes are ignored

  auto info = LandblockInfo::unpack(bytes);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->id, 0xA9B4FFFEu);
  EXPECT_EQ(info->num_cells, 5u);
  ASSERT_EQ(info->objects.size(), 2u);
  EXPECT_EQ(info->objects[0].id, 0x02000123u);
  EXPECT_EQ(info->objects[1].id, 0x01000456u);
  // orientation.z is the fourth orientation float, 10 + 6 = 16, which shows each float lands in
  // its own field.
  EXPECT_EQ(info->objects[1].frame.orientation.z, 16.0f);
  ASSERT_EQ(info->buildings.size(), 2u);
  EXPECT_EQ(info->buildings[0].model_id, 0x01000789u);
  EXPECT_EQ(info->buildings[1].model_id, 0x02000ABCu);
  ASSERT_EQ(info->buildings[0].portals.size(), 3u);
  EXPECT_EQ(info->buildings[0].portals[0].stab_list, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(info->buildings[0].portals[1].other_cell_id, 0x0102);
  EXPECT_EQ(info->buildings[0].portals[2].stab_list, (std::vector<uint16_t>{5, 6}));
  ASSERT_TRUE(info->restriction_tables);
  EXPECT_EQ(info->restriction_tables->tables,
            (std::unordered_map<uint32_t, uint32_t>{{0x10, 0x20}, {0x5, 0x9}}));
  // Everything else, floats bit for bit, survives the round trip.
  EXPECT_EQ(encode_landblock_info(*info), encoded);
}

TEST(LandblockInfoTest, EveryShorterCutFailsAndRestoresPosition) {
  const Bytes full = encode_landblock_info(sample_landblock());
  // Runs LandblockInfo::read on every shorter prefix of the record; the callback also checks that
  // unpack refuses the same prefix.
  expect_every_cut_fails(full, LandblockInfo::read, [&](size_t cut, const ReadError&) {
    EXPECT_FALSE(LandblockInfo::unpack(prefix(full, cut)));
  });
}

TEST(LandblockInfoTest, CutsCarryTheFramesOfEveryEnclosingRecord) {
  const Bytes full = encode_landblock_info(sample_landblock());
  const std::string lb = "While parsing field 'buildings' in LandblockInfo";
  const std::string portals = "While parsing field 'portals' in BuildInfo";
  const std::string restriction = "While parsing field 'restriction_tables' in LandblockInfo";
  // A Stab is a 4-byte id and a 28-byte Frame (12 bytes of origin, 16 of orientation), so the
  // first object's orientation y sits at 36 to 39 and cut 38 lands in it. In the first building,
  // num_leaves and num_portals are 4 bytes each at 112 and 116. Each portal holds four 2-byte
  // fields before its stabs, so the second portal starts at 136, after the first portal's 3 stabs
  // and 2 bytes of padding.
  const struct {
    size_t cut;
    Frames frames;
  } cases[] = {
      {2, {"While parsing field 'id' in LandblockInfo"}},
      {6, {"While parsing field 'num_cells' in LandblockInfo"}},
      {10, {"While parsing field 'num_objects' in LandblockInfo"}},
      {38,
       {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {46, {"While parsing field 'id' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {77, {"While parsing field 'num_buildings' in LandblockInfo"}},
      {79, {"While parsing field 'pack_mask' in LandblockInfo"}},
      {82, {"While parsing field 'model_id' in BuildInfo", lb}},
      {84,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in BuildInfo", lb}},
      {115, {"While parsing field 'num_leaves' in BuildInfo", lb}},
      {118, {"While parsing field 'num_portals' in BuildInfo", lb}},
      {121, {"While parsing field 'flags' in PortalInternal", portals, lb}},
      {138, {"While parsing field 'other_cell_id' in PortalInternal", portals, lb}},
      {125, {"While parsing field 'other_portal_id' in PortalInternal", portals, lb}},
      {127, {"While parsing field 'num_stabs' in PortalInternal", portals, lb}},
      {131, {"While parsing field 'stab_list' in PortalInternal", portals, lb}},
      {197, {"While parsing field 'count' in RestrictionTable", restriction}},
      {199, {"While parsing field '_bucket_size' in RestrictionTable", restriction}},
      {210, {"While parsing field 'tables' in RestrictionTable", restriction}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    EXPECT_EQ(frames_of(LandblockInfo::unpack(prefix(full, c.cut))), c.frames);
  }
}

TEST(LandblockInfoTest, RestrictionTableFollowsPackMaskBitZeroOnly) {
  // id, num_cells, num_objects, num_buildings, then pack_mask.
  auto header = [](uint16_t pack_mask) {
    ByteWriter out;
    out.u32(0x1234FFFE).u32(0).u32(0).u16(0).u16(pack_mask);
    return out;
  };

  auto bare = LandblockInfo::unpack(header(0).take());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->objects.empty());
  EXPECT_TRUE(bare->buildings.empty());
  EXPECT_FALSE(bare->restriction_tables);

  // With bit zero set and nothing after the header, the decode fails while reading the table's
  // count.
  EXPECT_EQ(frames_of(LandblockInfo::unpack(header(0x0001).take())),
            (Frames{"While parsing field 'count' in RestrictionTable",
                    "While parsing field 'restriction_tables' in LandblockInfo"}));

  // Every bit but zero is set: the table bytes that follow are left unread and no table is
  // produced.
  ByteWriter other_bits = header(0xFFFE);
  other_bits.u16(1).u16(0).u32(1).u32(2);
  auto unread = LandblockInfo::unpack(other_bits.take());
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->restriction_tables);

  // A repeated key keeps the later value.
  ByteWriter repeated = header(0x0001);
  // Count 2 and bucket size 8, then the pairs (5, 1) and (5, 9).
  repeated.u16(2).u16(8).u32(5).u32(1).u32(5).u32(9);
  auto table = LandblockInfo::unpack(repeated.take());
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->restriction_tables);
  EXPECT_EQ(table->restriction_tables->tables, (std::unordered_map<uint32_t, uint32_t>{{5, 9}}));
}

TEST(LandblockInfoTest, OddStabListsArePaddedBySkipping) {
  ByteWriter portals;
  // flags 1, other_cell_id 2, other_portal_id 3 and num_stabs 1, then the stab 0x77 and two bytes
  // that are skipped after the odd count; 12 bytes in all.
  portals.u16(1).u16(2).u16(3).u16(1).u16(0x77).u16(0xFFFF);  // 1 stab + padding
  // A portal with no stabs has no padding, so it ends 8 bytes later, at 20.
  portals.u16(4).u16(5).u16(6).u16(0);
  const Bytes data = portals.take();
  ByteCursor in(data);
  auto first = PortalInternal::read(in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stab_list, std::vector<uint16_t>{0x77});
  EXPECT_EQ(in.position(), 12u);
  auto second = PortalInternal::read(in);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->flags, 4);
  EXPECT_EQ(in.position(), 20u);

  // The data may end inside the last portal's padding: nothing reads it.
  LandblockInfo info{};
  info.buildings = {{0x01000001, frame_from(0), 0, {{0, 0, 0, {9, 8, 7}}}}};
  const Bytes encoded = encode_landblock_info(info);
  // Drops exactly the two padding bytes after the odd list of three stabs.
  auto decoded = LandblockInfo::unpack(prefix(encoded, encoded.size() - 2));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->buildings[0].portals[0].stab_list, (std::vector<uint16_t>{9, 8, 7}));
}

// Each count is declared far beyond the data; the decode fails with end of
// data at the first missing element and reserves nothing for the count.
TEST(LandblockInfoTest, HugeCountsFailWithoutReserving) {
  ByteWriter objects;
  // id 1, num_cells 0 and num_objects 0xFFFFFFFF, then only the first Stab's id, so its frame is
  // missing.
  objects.u32(1).u32(0).u32(0xFFFFFFFF).u32(0x02000001);
  ByteWriter buildings;
  buildings.u32(1).u32(0).u32(0).u16(0xFFFF).u16(0).u32(0x01000001);
  ByteWriter portal_list;
  // One building with a zero frame and no leaves declares 0xFFFFFFFF portals and gives none. The
  // stabs case declares 0xFFFF stabs in its one portal and gives one. The table case sets
  // pack_mask bit zero, declares 0xFFFF entries and gives one pair.
  portal_list.u32(1).u32(0).u32(0).u16(1).u16(0).u32(0x01000001).zeros(28).u32(0).u32(0xFFFFFFFF);
  ByteWriter stabs;
  stabs.u32(1).u32(0).u32(0).u16(1).u16(0).u32(0x01000001).zeros(28).u32(0).u32(1);
  stabs.u16(0).u16(0).u16(0).u16(0xFFFF).u16(1);
  ByteWriter table;
  table.u32(1).u32(0).u32(0).u16(0).u16(1).u16(0xFFFF).u16(0).u32(1).u32(2);

  const struct {
    const char* name;
    Bytes bytes;
    Frames frames;
  } cases[] = {
      {"num_objects", objects.take(),
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
      {"num_buildings", buildings.take(),
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {"num_portals", portal_list.take(),
       {"While parsing field 'flags' in PortalInternal",
        "While parsing field 'portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {"num_stabs", stabs.take(),
       {"While parsing field 'stab_list' in PortalInternal",
        "While parsing field 'portals' in BuildInfo",
        "While parsing field 'buildings' in LandblockInfo"}},
      {"count", table.take(),
       {"While parsing field 'tables' in RestrictionTable",
        "While parsing field 'restriction_tables' in LandblockInfo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationProbe probe;
    auto info = LandblockInfo::unpack(c.bytes);
    const size_t largest = probe.largest();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().read_error()->cause(), ReadError::Cause::kEndOfData);
    EXPECT_EQ(frames_of(info), c.frames);
    // No single allocation reaches 4096 bytes, whereas reserving even the 0xFFFF stabs at 2 bytes
    // each would take 131070.
    EXPECT_LT(largest, 4096u);
  }
}

}  // namespace
}  // namespace mosaicor
