/*
 * Tests the geometry readers read_vector3, read_quaternion, read_sphere and read_frame. They read
 * components in field order and keep every bit of a float, including NaN payloads and signed zero.
 * On short input they report the innermost field first, then the field of each enclosing record,
 * with the cursor put back at the record's start.
 */
#include "common/math.h"

#include <bit>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"

namespace mosaicor {
namespace {

// Reinterprets a float as its raw bits so tests can compare NaNs and signed zeros, which == cannot
// match or tell apart.
uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// Packs 32-bit words with ByteWriter, giving test input in the byte order the readers consume.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
  ByteWriter out;
  for (uint32_t v : values) out.u32(v);
  return out.take();
}

// The single frame text a RecordReader adds for one field of one record, in the format the readers
// produce.
std::vector<std::string> field_frames(const char* field, const char* record) {
  return {std::string("While parsing field '") + field + "' in " + record};
}

TEST(Vector3Test, ReadsTwelveBytesInFieldOrder) {
  const auto data = words({bits(1.5f), bits(-2.0f), bits(3.25f)});
  ByteCursor in(data);
  auto v = read_vector3(in);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->x, 1.5f);
  EXPECT_EQ(v->y, -2.0f);
  EXPECT_EQ(v->z, 3.25f);
  EXPECT_EQ(in.position(), 12u);
}

TEST(Vector3Test, ElevenBytesFailAtZAndRestorePosition) {
  auto data = words({0, 0, 0});
  // Dropping the last byte leaves 11, so x and y read but z is one byte short.
  data.pop_back();
  ByteCursor in(data);
  auto v = read_vector3(in);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().cause(), ReadError::Cause::kEndOfData);
  EXPECT_EQ(v.error().cause_text(), "failed to fill whole buffer");
  EXPECT_EQ(v.error().frame_texts(), field_frames("z", "Vector3"));
  EXPECT_EQ(in.position(), 0u);
}

TEST(QuaternionTest, ScalarPartComesFirst) {
  const auto data = words({bits(1.0f), bits(2.0f), bits(3.0f), bits(4.0f)});
  ByteCursor in(data);
  auto q = read_quaternion(in);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->w, 1.0f);
  EXPECT_EQ(q->x, 2.0f);
  EXPECT_EQ(q->y, 3.0f);
  EXPECT_EQ(q->z, 4.0f);
  EXPECT_EQ(in.position(), 16u);

  const std::vector<uint8_t> zeros(16, 0);
  ByteCursor zero_in(zeros);
  auto zero = read_quaternion(zero_in);
  ASSERT_TRUE(zero);
  // Sixteen zero bytes read as four +0.0 components; OR-ing their bits checks that no sign bit
  // appeared.
  EXPECT_EQ(bits(zero->w) | bits(zero->x) | bits(zero->y) | bits(zero->z), 0u);
}

// NaNs (quiet with a payload, signalling), infinities, negative zero and a
// negative radius all come through unchanged.
TEST(GeometryTest, FloatsPassThroughBitForBit) {
  const uint32_t quiet_nan = 0x7FC01234, signalling_nan = 0x7F800001, minus_inf = 0xFF800000,
                 minus_zero = 0x80000000, minus_one = bits(-1.0f);
  const auto data = words({quiet_nan, signalling_nan, minus_inf, minus_one});
  ByteCursor in(data);
  auto sphere = read_sphere(in);
  ASSERT_TRUE(sphere);
  EXPECT_EQ(bits(sphere->center.x), quiet_nan);
  EXPECT_EQ(bits(sphere->center.y), signalling_nan);
  EXPECT_EQ(bits(sphere->center.z), minus_inf);
  EXPECT_EQ(bits(sphere->radius), minus_one);
  EXPECT_EQ(in.position(), 16u);

  // Seven words fill a Frame: three for origin, then w, x, y, z for orientation, 28 bytes in all.
  const auto frame_data =
      words({minus_zero, 0x7F800000, quiet_nan, signalling_nan, minus_zero, 0x00000001, minus_inf});
  ByteCursor frame_in(frame_data);
  auto frame = read_frame(frame_in);
  ASSERT_TRUE(frame);
  EXPECT_EQ(bits(frame->origin.x), minus_zero);
  EXPECT_EQ(bits(frame->origin.y), 0x7F800000u);
  EXPECT_EQ(bits(frame->origin.z), quiet_nan);
  EXPECT_EQ(bits(frame->orientation.w), signalling_nan);
  EXPECT_EQ(bits(frame->orientation.x), minus_zero);
  EXPECT_EQ(bits(frame->orientation.y), 0x00000001u);
  EXPECT_EQ(bits(frame->orientation.z), minus_inf);
  EXPECT_EQ(frame_in.position(), 28u);
}

// A frame cut at each length fails at the component the cut falls in, the
// nested record's frame first, and puts the position back where the frame
// began.
TEST(FrameTest, EveryCutNamesTheInnermostFieldFirst) {
  struct Component {
    const char* field;
    const char* record;
    const char* frame_field;
  };
  const Component components[] = {
      {"x", "Vector3", "origin"},      {"y", "Vector3", "origin"},
      {"z", "Vector3", "origin"},      {"w", "Quaternion", "orientation"},
      {"x", "Quaternion", "orientation"}, {"y", "Quaternion", "orientation"},
      {"z", "Quaternion", "orientation"},
  };
  std::vector<uint8_t> full;
  // Component i holds float i, so the full frame reads 0 through 6 and orientation.z is 6.
  for (uint32_t i = 0; i < 7; ++i) {
    for (uint8_t b : words({bits(static_cast<float>(i))})) full.push_back(b);
  }
  expect_every_cut_fails(full, read_frame, [&](size_t cut, const ReadError& error) {
    // Each component is 4 bytes, so a cut at 9 bytes falls inside component 9 / 4 = 2, which is
    // origin's z.
    const Component& c = components[cut / 4];
    std::vector<std::string> expected = field_frames(c.field, c.record);
    // The Frame's own frame follows the nested record's frame.
    expected.push_back(field_frames(c.frame_field, "Frame")[0]);
    EXPECT_EQ(error.frame_texts(), expected);
  });
  ByteCursor in(full);
  auto frame = read_frame(in);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->orientation.z, 6.0f);
  EXPECT_EQ(in.position(), 28u);
}

TEST(SphereTest, CutsNameCenterOrRadius) {
  const auto full = words({0, 0, 0, 0});
  {
    // Ten bytes: x and y read, but z is two bytes short, so the failure is nested inside center.
    const std::vector<uint8_t> data(full.begin(), full.begin() + 10);
    ByteCursor in(data);
    auto sphere = read_sphere(in);
    ASSERT_FALSE(sphere);
    EXPECT_EQ(sphere.error().frame_texts(),
              (std::vector<std::string>{"While parsing field 'z' in Vector3",
                                        "While parsing field 'center' in Sphere"}));
  }
  {
    // Twelve bytes fill center, so only radius is missing and center adds no frame.
    const std::vector<uint8_t> data(full.begin(), full.begin() + 12);
    ByteCursor in(data);
    auto sphere = read_sphere(in);
    ASSERT_FALSE(sphere);
    EXPECT_EQ(sphere.error().frame_texts(), field_frames("radius", "Sphere"));
    EXPECT_EQ(in.position(), 0u);
  }
}

}  // namespace
}  // namespace mosaicor
