/*
 * Tests for SetupModel::unpack and AnimationHook::read against records built by encode_setup_model
 * or ByteWriter. The tests check a full round trip; cuts at every length, and at chosen fields
 * with the error frames they produce; negative and huge counts; flag-driven per-part lists; and
 * hook payload sizing by type. The byte offsets in the comments follow the empty layout: id, flags
 * and counts at 0 to 28, then 16 bytes of scalars, two 16-byte spheres, the lights count at 80 and
 * 20 bytes of optional_ids. Every failed read must leave the cursor at the record's start.
 */
#include "dat/file_type/setup_model.h"

#include <bit>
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

// A 28-byte Frame: three origin floats, then four orientation floats. Each seed gives a frame
// distinct from the others.
Frame frame_from(float seed) {
  return Frame{{seed, seed + 1, seed + 2}, {seed + 3, seed + 4, seed + 5, seed + 6}};
}

// Two parts with values and vectors, both location maps, two placements
// whose hooks cover the empty, fixed and both variable payload forms, and
// one of every remaining list.
SetupModel sample_setup() {
  // Value-initialized, so any field not set below is zero or empty.
  SetupModel s{};
  s.id = 0x02000001;
  // Both flag bits are set, so part_values and part_vectors are present, each with one entry per
  // part.
  s.flags = SetupModel::kHasPartValues | SetupModel::kHasPartVectors;
  s.parts = {0x01000010, 0x02000011};
  s.part_values = std::vector<uint32_t>{7, 8};
  s.part_vectors = std::vector<Vector3>{{1, 2, 3}, {4, 5, 6}};
  s.locations_1 = {{1, {5, frame_from(1)}}, {2, {6, frame_from(2)}}};
  // A part_id of 0xFFFFFFFF must survive as is.
  s.locations_2 = {{9, {0xFFFFFFFF, frame_from(3)}}};
  AnimationFrame first;
  first.frames = {frame_from(4), frame_from(5)};
  first.hooks = {
      {0, 0x11, {}},
      {5, 0x12, {0xAA, 0x01, 0x00, 0x00}},
      {5, 0x13, {0xAA, 0x01, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {3, 0x14, Bytes(28, 0x33)},
  };
  // Every placement carries one frame per part, two here. Key 0x65 has frames but no hooks.
  s.placements = {{0, first}, {0x65, AnimationFrame{{frame_from(6), frame_from(7)}, {}}}};
  s.cyl_spheres = {{{1, 2, 3}, 4, 5}};
  // A NaN with a specific bit pattern and a negative radius make the round trip check floats bit
  // for bit.
  s.spheres = {{{1, 1, 1}, 2}, {{std::bit_cast<float>(0x7FC00001u), 0, 0}, -1}};
  // Scalars are raw u32 values, one of them holding float bits.
  s.scalars = {1, 2, std::bit_cast<uint32_t>(0.5f), 0xFFFFFFFF};
  s.sphere_1 = {{0, 0, 1}, 3};
  s.sphere_2 = {{0, 1, 0}, 4};
  s.lights = {{3, {frame_from(8), 0xFF8000FF, 1.0f, 2.0f, 0.5f}}};
  s.optional_ids = {std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt};
  return s;
}

// Every list empty, no parts: 104 bytes. Counts at 8 (num_parts), 12 and 16
// (locations), 20 (placements), 24 (cyl_spheres), 28 (spheres), 80 (lights).
SetupModel empty_setup() {
  // Counts are zero and flags are zero, so no per-part lists appear and only the fixed fields
  // remain.
  SetupModel s{};
  s.id = 0x02000002;
  return s;
}

// Overwrites four bytes little-endian at offset, to patch an encoded record.
void put_u32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(SetupModelTest, DecodesThePartList) {
  Bytes bytes = encode_setup_model(sample_setup());
  const Bytes encoded = bytes;
  // Trailing bytes after the record must be ignored, not rejected.
  bytes.insert(bytes.end(), {1, 2, 3});  // ignored

  auto setup = SetupModel::unpack(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(setup) << setup.error().to_string();
  EXPECT_EQ(setup->parts, (std::vector<uint32_t>{0x01000010, 0x02000011}));
  EXPECT_EQ(setup->part_values, (std::vector<uint32_t>{7, 8}));
  ASSERT_EQ(setup->placements.size(), 2u);
  const AnimationFrame& first = setup->placements.at(0);
  EXPECT_EQ(first.frames.size(), 2u);
  ASSERT_EQ(first.hooks.size(), 4u);
  EXPECT_EQ(first.hooks[1].payload.size(), 4u);
  EXPECT_EQ(first.hooks[2].payload.size(), 8u);
  EXPECT_EQ(setup->locations_2.at(9).part_id, 0xFFFFFFFFu);
  EXPECT_EQ(setup->optional_ids,
            (std::array<std::optional<uint32_t>, 5>{std::nullopt, 7, std::nullopt, std::nullopt,
                                                    std::nullopt}));
  // Every other field, floats and hook padding bit for bit, survives the
  // round trip; the record may end right after optional_ids.
  EXPECT_EQ(encode_setup_model(*setup), encoded);
}

TEST(SetupModelTest, EveryShorterCutFailsAndRestoresPosition) {
  // Every cut must fail with end of data and leave the cursor where it started; this test checks
  // nothing more.
  expect_every_cut_fails(
      encode_setup_model(sample_setup()), [](ByteCursor& in) { return SetupModel::unpack(in); },
      [](size_t, const ReadError&) {});
}

// The setup and its animation frames and hooks add no frames; the nested
// records add only their own.
TEST(SetupModelTest, CutsCarryOnlyTheSubRecordsFrames) {
  SetupModel located = empty_setup();
  // With zero parts, locations_1 follows num_parts at 12: count at 12, entry at 16.
  located.locations_1 = {{1, {5, frame_from(1)}}};  // entry at 16: key, part_id 20, frame 24
  SetupModel animated = empty_setup();
  animated.parts = {0x01000001};
  // One part, so the placement holds one frame, and the hook's type 1 has a 4-byte payload ending
  // at 76.
  animated.placements = {{0, AnimationFrame{{frame_from(0)}, {{1, 0, {0, 0, 0, 0}}}}}};
  // parts at 12; placement key at 28, its part's frame at 32, num_hooks at
  // 60, the hook at 64 with its payload at 72.
  SetupModel cylindrical = empty_setup();
  // The cyl_spheres count is at 24, so the entry starts at 28: origin 28 to 40, radius to 44,
  // height to 48.
  cylindrical.cyl_spheres = {{{1, 2, 3}, 4, 5}};  // at 28: origin, radius 40, height 44
  SetupModel spherical = empty_setup();
  spherical.spheres = {{{1, 2, 3}, 4}};  // at 32
  SetupModel lit = empty_setup();
  // Light frame at 88: origin 88 to 100, orientation from 100 with w first, then color at 116,
  // intensity 120, falloff 124 and cone_angle 128.
  lit.lights = {{3, {frame_from(8), 1, 2, 3, 4}}};  // key at 84, light at 88

  const struct {
    const char* name;
    SetupModel setup;
    size_t cut;
    Frames frames;
  } cases[] = {
      {"count", empty_setup(), 14, {}},
      {"part", animated, 14, {}},
      {"location key", located, 18, {}},
      {"part_id", located, 22, {"While parsing field 'part_id' in LocationType"}},
      {"location frame", located, 30,
       {"While parsing field 'y' in Vector3", "While parsing field 'origin' in Frame",
        "While parsing field 'frame' in LocationType"}},
      {"placement frame", animated, 34,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in Frame"}},
      {"num_hooks", animated, 62, {}},
      {"hook_param", animated, 70, {}},
      {"hook payload", animated, 74, {}},
      {"cyl origin", cylindrical, 30,
       {"While parsing field 'x' in Vector3", "While parsing field 'origin' in CylSphere"}},
      {"cyl radius", cylindrical, 42, {"While parsing field 'radius' in CylSphere"}},
      {"cyl height", cylindrical, 46, {"While parsing field 'height' in CylSphere"}},
      {"sphere", spherical, 42,
       {"While parsing field 'z' in Vector3", "While parsing field 'center' in Sphere"}},
      {"scalars", empty_setup(), 40, {}},
      {"sphere_1", empty_setup(), 62, {"While parsing field 'radius' in Sphere"}},
      {"sphere_2", empty_setup(), 66,
       {"While parsing field 'x' in Vector3", "While parsing field 'center' in Sphere"}},
      {"light frame", lit, 102,
       {"While parsing field 'w' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'viewer_space_location' in LightInfo"}},
      {"color", lit, 118, {"While parsing field 'color' in LightInfo"}},
      {"intensity", lit, 122, {"While parsing field 'intensity' in LightInfo"}},
      {"falloff", lit, 126, {"While parsing field 'falloff' in LightInfo"}},
      {"cone_angle", lit, 130, {"While parsing field 'cone_angle' in LightInfo"}},
      {"optional_ids", empty_setup(), 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes full = encode_setup_model(c.setup);
    auto setup = SetupModel::unpack(std::span<const uint8_t>(prefix(full, c.cut)));
    ASSERT_FALSE(setup);
    // Every chosen cut lands inside a field, so the cause is always end of data. Only the frames
    // differ: a field read directly by the setup, such as a count or key, adds none.
    EXPECT_EQ(setup.error().cause(), ReadError::Cause::kEndOfData);
    EXPECT_EQ(setup.error().frame_texts(), c.frames);
  }
}

TEST(SetupModelTest, NegativePlacementCountIsAnError) {
  Bytes bytes = encode_setup_model(empty_setup());
  // Sets the id so the message below shows it.
  put_u32(bytes, 0, 0x02000001);
  // The placement count is signed, so 0xFFFFFFFF reads as -1.
  put_u32(bytes, 20, 0xFFFFFFFF);
  ByteCursor in(bytes);
  auto setup = SetupModel::unpack(in);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().cause(), ReadError::Cause::kMessage);
  EXPECT_EQ(setup.error().cause_text(), "SetupModel 0x02000001 declared negative placement count -1");
  // The position is 24, just after the count was read, while the cursor itself goes back to 0.
  EXPECT_EQ(setup.error().position(), 24u);
  EXPECT_TRUE(setup.error().frames().empty());
  EXPECT_EQ(in.position(), 0u);

  // The most negative i32 is printed in full.
  put_u32(bytes, 20, 0x80000000);
  auto most_negative = SetupModel::unpack(std::span<const uint8_t>(bytes));
  ASSERT_FALSE(most_negative);
  EXPECT_EQ(most_negative.error().cause_text(),
            "SetupModel 0x02000001 declared negative placement count -2147483648");
}

// Payload sizes by hook type; each hook occupies 8 bytes plus its payload
// plus padding to a multiple of 4, and keeps payload and padding.
TEST(AnimationHookTest, PayloadSizeFollowsTheType) {
  // All listed payload sizes are multiples of 4, so none of these hooks carries padding.
  const struct {
    std::vector<uint32_t> types;
    size_t payload;
  } groups[] = {
      {{0, 4, 17}, 0},           {{1, 2, 6, 14, 15, 16, 18, 25}, 4}, {{12, 19, 23}, 8},
      {{8, 10, 20, 22, 24}, 12}, {{7, 9, 11, 21}, 16},              {{3}, 28},
      {{13, 26}, 40},
  };
  // Bytes 1 to 48 are all distinct, so the payload prefix shows exactly how many bytes were taken.
  Bytes filler(48);
  for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(i + 1);
  for (const auto& group : groups) {
    for (uint32_t type : group.types) {
      SCOPED_TRACE(type);
      ByteWriter out;
      out.u32(type).u32(0xABCD).bytes(filler);
      const Bytes data = out.take();
      ByteCursor in(data);
      auto hook = AnimationHook::read(in);
      ASSERT_TRUE(hook);
      EXPECT_EQ(hook->hook_param, 0xABCDu);
      EXPECT_EQ(hook->payload, prefix(filler, group.payload));
      // A hook consumes an 8-byte type and param, plus its payload.
      EXPECT_EQ(in.position(), 8 + group.payload);
    }
  }
}

TEST(AnimationHookTest, TypeFiveSizesItselfAndKeepsItsPadding) {
  const struct {
    Bytes payload;
    uint64_t length;
  } cases[] = {
      {{0x07, 0x01, 0x00, 0xEE}, 12},                          // byte, u16, 1 padding
      {{0x07, 0x01, 0x80, 0x22, 0x11, 0xEE, 0xEE, 0xEE}, 16},  // second u16, 3 padding
  };
  for (const auto& c : cases) {
    ByteWriter out;
    // The trailing word must not be consumed: the end position proves the size came from the
    // payload itself.
    out.u32(5).u32(0).bytes(c.payload).u32(0x99999999);
    const Bytes data = out.take();
    ByteCursor in(data);
    auto hook = AnimationHook::read(in);
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->payload, c.payload);
    EXPECT_EQ(in.position(), c.length);

    // The padding must be there.
    ByteCursor short_in(std::span<const uint8_t>(data).first(c.length - 1));
    auto cut = AnimationHook::read(short_in);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().cause(), ReadError::Cause::kEndOfData);
    EXPECT_TRUE(cut.error().frames().empty());
    EXPECT_EQ(short_in.position(), 0u);
  }
}

TEST(AnimationHookTest, UnknownTypeFailsTheWholeSetup) {
  SetupModel setup = empty_setup();
  setup.parts = {0x01000001};
  // Type 27 is not in the known table.
  setup.placements = {{0, AnimationFrame{{frame_from(0)}, {{27, 0, {}}}}}};
  // The hook starts at 64, after the placement's key and part frame and
  // num_hooks; the unknown type is raised after hook_param.
  auto result = SetupModel::unpack(std::span<const uint8_t>(encode_setup_model(setup)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause(), ReadError::Cause::kMessage);
  EXPECT_EQ(result.error().cause_text(), "Unsupported AnimationHook type: 0x0000001B");
  // The hook starts at 64, and after type and param the error is raised at 72.
  EXPECT_EQ(result.error().position(), 72u);
  EXPECT_TRUE(result.error().frames().empty());
}

TEST(SetupModelTest, FlagsDecideThePerPartLists) {
  SetupModel no_parts = empty_setup();
  // Flags 3 with zero parts: both lists are present but empty, and the placement has no frames.
  no_parts.flags = 3;
  no_parts.part_values.emplace();
  no_parts.part_vectors.emplace();
  no_parts.placements = {{4, AnimationFrame{}}};
  SetupModel other_bits = sample_setup();
  // Bits 0 and 1 are clear, so with two parts the lists are absent; the other bits do not add
  // them.
  other_bits.flags = 0xC;
  other_bits.part_values.reset();
  other_bits.part_vectors.reset();

  for (const SetupModel& original : {no_parts, other_bits}) {
    SCOPED_TRACE(original.flags);
    const Bytes bytes = encode_setup_model(original);
    auto setup = SetupModel::unpack(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(setup) << setup.error().to_string();
    EXPECT_EQ(setup->part_values.has_value(), (original.flags & 1) != 0);
    EXPECT_EQ(setup->part_vectors.has_value(), (original.flags & 2) != 0);
    EXPECT_EQ(encode_setup_model(*setup), bytes);
  }
}

TEST(SetupModelTest, RepeatedLocationKeyKeepsTheLaterEntry) {
  ByteWriter out;
  out.u32(0x02000003).u32(0).u32(0);
  // locations_1 holds two entries that both use key 1: part_id 5, then part_id 6, each with a zero
  // 28-byte frame.
  out.u32(2).u32(1).u32(5).zeros(28).u32(1).u32(6).zeros(28);
  // Then a zero locations_2 count, a zero placement count, zero cyl and sphere counts, 48 bytes of
  // scalars and spheres, a zero lights count and 20 bytes of optional_ids.
  out.u32(0).i32(0).u32(0).u32(0).zeros(16 + 32).u32(0).zeros(20);
  auto setup = SetupModel::unpack(std::span<const uint8_t>(out.buffer()));
  ASSERT_TRUE(setup) << setup.error().to_string();
  ASSERT_EQ(setup->locations_1.size(), 1u);
  // The map keeps the later entry for a repeated key.
  EXPECT_EQ(setup->locations_1.at(1).part_id, 6u);
  EXPECT_TRUE(setup->placements.empty());
}

// Each count patched far beyond the data fails with end of data once the
// data runs out, and reserves nothing for the declared count.
TEST(SetupModelTest, HugeCountsFailWithoutReserving) {
  SetupModel one_placement = empty_setup();
  // With no parts the placement has no frames, so the placements count sits at 20, the key at 24
  // and num_hooks at 28.
  one_placement.placements = {{0, AnimationFrame{}}};  // num_hooks at 28
  const struct {
    const char* name;
    SetupModel setup;
    size_t offset;
    uint32_t count;
  } cases[] = {
      {"num_parts", empty_setup(), 8, 0xFFFFFFFF},
      {"locations_1", empty_setup(), 12, 0xFFFFFFFF},
      {"locations_2", empty_setup(), 16, 0xFFFFFFFF},
      {"placements", empty_setup(), 20, 0x7FFFFFFF},
      {"num_hooks", one_placement, 28, 0xFFFFFFFF},
      {"cyl_spheres", empty_setup(), 24, 0xFFFFFFFF},
      {"spheres", empty_setup(), 28, 0xFFFFFFFF},
      {"lights", empty_setup(), 80, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = encode_setup_model(c.setup);
    put_u32(bytes, c.offset, c.count);
    // The probe records the largest allocation made during unpack. Staying under 4096 shows that
    // no count was used to reserve space up front.
    AllocationProbe probe;
    auto setup = SetupModel::unpack(std::span<const uint8_t>(bytes));
    const size_t largest = probe.largest();
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().cause(), ReadError::Cause::kEndOfData);
    EXPECT_LT(largest, 4096u);
  }
}

}  // namespace
}  // namespace mosaicor
