/*
 * Tests ByteCursor and RecordReader through three nested records built here: a Shape holds a
 * Sphere, which holds a Vector3. A RecordReader reads fields in call order, and after the first
 * failure later calls do nothing. finish then returns either the value or a ReadError whose frames
 * name the failing field of each record from the innermost outward, with the cursor back at the
 * record's start. The tests also cover ByteCursor primitives, skips past the end, lists and maps
 * sized from a count, and error text.
 */
#include "common/record_reader.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"

namespace mosaicor {
namespace {

struct Vector3 {
  float x = 0, y = 0, z = 0;
};

struct Sphere {
  Vector3 center;
  float radius = 0;
};

// Two levels of nesting below it, so frames pile up across three records.
struct Shape {
  uint32_t id = 0;
  Sphere bounds;
};

ReadResult<Vector3> read_vector3(ByteCursor& in) {
  RecordReader r(in, "Vector3");
  Vector3 v;
  r.field("x", v.x).field("y", v.y).field("z", v.z);
  return r.finish(v);
}

ReadResult<Sphere> read_sphere(ByteCursor& in) {
  RecordReader r(in, "Sphere");
  Sphere s;
  // The nested reader goes in as the third argument. Its error gets this record's "center" frame
  // appended after its own frames.
  r.field("center", s.center, read_vector3);
  r.field("radius", s.radius);
  return r.finish(s);
}

ReadResult<Shape> read_shape(ByteCursor& in) {
  RecordReader r(in, "Shape");
  Shape s;
  r.field("id", s.id);
  r.field("bounds", s.bounds, read_sphere);
  return r.finish(s);
}

// Bytes 1, 2, 3 and so on, so any byte read back shows where it came from.
std::vector<uint8_t> sequence(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

TEST(ByteCursorTest, PrimitivesAreLittleEndianAndFloatsKeepTheirBits) {
  const uint32_t nan_bits = 0x7FC01234;  // a quiet NaN with a payload
  ByteWriter w;
  // Field widths add up to 1 + 2 + 4 + 8 + 4 + 4 + 4 = 27 bytes, which the final position check
  // matches.
  w.u8(0xAB).u16(0x0102).u32(0x03040506).u64(0x0708090A0B0C0D0Eull).i32(-2);
  w.u32(nan_bits).u32(0x80000000);  // NaN, then -0.0
  ByteCursor in(w.buffer());

  EXPECT_EQ(*in.read<uint8_t>(), 0xAB);
  EXPECT_EQ(*in.read<uint16_t>(), 0x0102);
  EXPECT_EQ(*in.read<uint32_t>(), 0x03040506u);
  EXPECT_EQ(*in.read<uint64_t>(), 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(*in.read<int32_t>(), -2);
  EXPECT_EQ(std::bit_cast<uint32_t>(*in.read<float>()), nan_bits);
  const float negative_zero = *in.read<float>();
  EXPECT_TRUE(std::signbit(negative_zero));
  EXPECT_EQ(in.position(), w.size());
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(ByteCursorTest, ShortReadFailsWithEndOfDataAndKeepsPosition) {
  const std::vector<uint8_t> data = sequence(5);
  ByteCursor in(data);
  ASSERT_TRUE(in.read<uint16_t>());
  auto value = in.read<uint32_t>();  // 3 bytes left
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().cause(), ReadError::Cause::kEndOfData);
  EXPECT_EQ(value.error().cause_text(), "failed to fill whole buffer");
  EXPECT_TRUE(value.error().frames().empty());
  // A failed primitive read leaves the cursor where the read began, not partway through.
  EXPECT_EQ(in.position(), 2u);
}

TEST(RecordReaderTest, ReadsExactlyTheRecordAndIgnoresTrailingBytes) {
  ByteWriter w;
  // A Shape takes 4 + 16 = 20 bytes; the two trailing bytes stay unread.
  w.u32(7).f32(1.5f).f32(-2.0f).f32(3.25f).f32(4.0f).u8(0xEE).u8(0xFF);
  ByteCursor in(w.buffer());
  auto shape = read_shape(in);
  ASSERT_TRUE(shape) << shape.error().to_string();
  EXPECT_EQ(shape->id, 7u);
  EXPECT_EQ(shape->bounds.center.y, -2.0f);
  EXPECT_EQ(shape->bounds.radius, 4.0f);
  EXPECT_EQ(in.position(), 20u);
}

TEST(RecordReaderTest, FramesRunInnermostFirstAndPositionReturnsToRecordStart) {
  // One byte before the record, then a shape cut off inside center.z.
  std::vector<uint8_t> data = sequence(1 + 4 + 8 + 3);
  ByteCursor in(data);
  // Reading this byte first makes the record start at 1. The later check then shows the restore
  // goes to the record's start, not to 0.
  ASSERT_TRUE(in.read<uint8_t>());

  auto shape = read_shape(in);
  ASSERT_FALSE(shape);
  const ReadError& error = shape.error();
  EXPECT_EQ(error.cause_text(), "failed to fill whole buffer");
  EXPECT_EQ(error.frame_texts(), (std::vector<std::string>{
                                     "While parsing field 'z' in Vector3",
                                     "While parsing field 'center' in Sphere",
                                     "While parsing field 'bounds' in Shape",
                                 }));
  EXPECT_EQ(in.position(), 1u);
  // to_string joins the cause and each frame with "; ".
  EXPECT_EQ(error.to_string(),
            "failed to fill whole buffer; While parsing field 'z' in Vector3; While parsing "
            "field 'center' in Sphere; While parsing field 'bounds' in Shape");
}

TEST(RecordReaderTest, NestedReaderRestoresItsOwnStart) {
  // A failing nested read leaves the cursor at the nested record's start
  // even when its caller goes on to inspect it.
  std::vector<uint8_t> data = sequence(4 + 10);
  ByteCursor in(data);
  ASSERT_TRUE(in.read<uint32_t>());
  // Ten bytes hold x and y but only 2 of z's 4 bytes.
  ASSERT_FALSE(read_sphere(in));
  EXPECT_EQ(in.position(), 4u);
}

TEST(RecordReaderTest, DecoderMessageCarriesPositionAndOuterFrames) {
  auto read_checked = [](ByteCursor& in) -> ReadResult<uint32_t> {
    RecordReader r(in, "Checked");
    uint32_t kind = 0;
    r.field("kind", kind);
    // Checking r.ok() first means the kind test runs only when kind was actually read.
    if (r.ok() && kind != 1) r.fail("unknown kind");
    uint32_t after = 0;
    r.field("after", after);  // no-op after the failure
    return r.finish(after);
  };
  ByteWriter w;
  // A leading pad byte, then kind 9, which is not 1, then a value for after.
  w.u8(0).u32(9).u32(5);
  ByteCursor in(w.buffer());
  ASSERT_TRUE(in.read<uint8_t>());

  RecordReader outer(in, "Outer");
  uint32_t value = 0;
  outer.field("checked", value, read_checked);
  auto result = outer.finish(value);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause(), ReadError::Cause::kMessage);
  EXPECT_EQ(result.error().cause_text(), "unknown kind");
  // Position 5 is where the cursor stood when fail was called: one pad byte plus the four bytes of
  // kind.
  EXPECT_EQ(result.error().position(), 5u);
  EXPECT_EQ(result.error().frame_texts(),
            std::vector<std::string>{"While parsing field 'checked' in Outer"});
  // The failed nested read leaves the destination at its initial 0.
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(in.position(), 1u);
}

TEST(RecordReaderTest, NullRecordNameAddsNoFrameButKeepsNestedOnes) {
  std::vector<uint8_t> data = sequence(6);
  ByteCursor in(data);
  // With no record name, this reader's field adds no frame of its own. Six bytes make Vector3 fail
  // at y.
  RecordReader r(in, nullptr);
  Vector3 v;
  r.field("center", v, read_vector3);
  auto result = r.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().frame_texts(),
            std::vector<std::string>{"While parsing field 'y' in Vector3"});
}

TEST(RecordReaderTest, BytesUseTheGivenEndOfDataText) {
  std::vector<uint8_t> data = sequence(10);
  ByteCursor in(data);
  RecordReader r(in, "Texture");
  std::vector<uint8_t> head, pixels;
  r.bytes("head", 4, head);
  // The fourth argument replaces the default end-of-data text. Seven bytes are wanted, but only
  // six remain after head.
  r.bytes("pixels", 7, pixels, "not enough bytes in reader");
  auto result = r.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(head, (std::vector<uint8_t>{1, 2, 3, 4}));
  // A failed bytes read leaves its destination empty, while head, read earlier, keeps its bytes.
  EXPECT_TRUE(pixels.empty());
  EXPECT_EQ(result.error().cause(), ReadError::Cause::kEndOfData);
  EXPECT_EQ(result.error().cause_text(), "not enough bytes in reader");
  EXPECT_EQ(result.error().frame_texts(),
            std::vector<std::string>{"While parsing field 'pixels' in Texture"});
  EXPECT_EQ(in.position(), 0u);
}

TEST(RecordReaderTest, PaddingSkipToTheEndSucceedsAndTheNextReadFails) {
  std::vector<uint8_t> data = sequence(8);
  ByteCursor in(data);
  RecordReader r(in, "Padded");
  uint16_t tag = 0;
  // 2 + 6 = 8 bytes, so the skip lands exactly on the end without error.
  r.field("tag", tag).skip(6);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(in.position(), 8u);
  EXPECT_EQ(in.remaining(), 0u);
  uint8_t next = 0;
  r.field("next", next);
  auto result = r.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause_text(), "failed to fill whole buffer");
  EXPECT_EQ(result.error().frame_texts(),
            std::vector<std::string>{"While parsing field 'next' in Padded"});
  EXPECT_EQ(in.position(), 0u);
}

TEST(RecordReaderTest, SkipPastTheEndIsNotAnErrorByItself) {
  std::vector<uint8_t> data = sequence(4);
  ByteCursor in(data);
  // A skip may move the position beyond the data. Only a later read of one or more bytes fails; a
  // zero-length read still succeeds.
  ASSERT_TRUE(in.skip(100));
  EXPECT_EQ(in.position(), 100u);
  EXPECT_EQ(in.remaining(), 0u);
  auto empty = in.bytes(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(in.position(), 100u);
  EXPECT_FALSE(in.read<uint8_t>());
  EXPECT_FALSE(in.bytes(1));
}

TEST(RecordReaderTest, OverflowingSkipIsAnInvalidSeek) {
  std::vector<uint8_t> data = sequence(4);
  ByteCursor in(data);
  RecordReader r(in, "Padded");
  uint8_t first = 0;
  // From position 1, adding UINT64_MAX overflows. This is reported as kInvalidSeek, not as end of
  // data.
  r.field("first", first).skip(UINT64_MAX);
  auto result = r.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().cause(), ReadError::Cause::kInvalidSeek);
  EXPECT_EQ(result.error().cause_text(), "invalid seek to a negative or overflowing position");
  EXPECT_EQ(in.position(), 0u);

  // One byte short of overflowing is still a legal (empty) position.
  ByteCursor edge(data);
  ASSERT_TRUE(edge.read<uint8_t>());
  // From position 1, skipping UINT64_MAX - 1 reaches exactly UINT64_MAX; one more byte would wrap.
  EXPECT_TRUE(edge.skip(UINT64_MAX - 1));
  EXPECT_FALSE(edge.skip(1));
}

TEST(RecordReaderTest, HugeCountFailsAfterTheWholeElementsWithoutReserving) {
  ByteWriter w;
  w.u32(4294967295u);
  w.bytes(sequence(30));  // two 12-byte elements and 6 bytes of a third
  ByteCursor in(w.buffer());

  RecordReader r(in, "Shape");
  uint32_t count = 0;
  std::vector<Vector3> points;
  r.field("count", count);
  // The count claims 4294967295 elements of at least 12 bytes, but only 30 bytes follow. The
  // capacity check below requires that this count alone does not set the reservation. Reading
  // stops when the third element fails at y, with 6 bytes covering x but not y.
  r.list("points", count, 12, points, read_vector3);
  auto result = r.finish();

  ASSERT_FALSE(result);
  EXPECT_EQ(points.size(), 2u);
  EXPECT_LE(points.capacity(), 2u);
  // The element's own frames, then the list field; no frame per element.
  EXPECT_EQ(result.error().frame_texts(), (std::vector<std::string>{
                                              "While parsing field 'y' in Vector3",
                                              "While parsing field 'points' in Shape",
                                          }));
  // The whole record, count included, is undone back to 0, though the two points read stay in the
  // vector.
  EXPECT_EQ(in.position(), 0u);
}

TEST(RecordReaderTest, PrimitiveListReadsInOrder) {
  ByteWriter w;
  w.u16(3).u16(10).u16(20).u16(30);
  ByteCursor in(w.buffer());
  RecordReader r(in, "Table");
  uint16_t count = 0;
  std::vector<uint16_t> values;
  // The count read by the first field sizes the list; primitive lists take no element reader or
  // minimum size.
  r.field("count", count).list("values", count, values);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(values, (std::vector<uint16_t>{10, 20, 30}));
  EXPECT_EQ(in.position(), 8u);
}

TEST(RecordReaderTest, ListAndMapWithoutAMinimumSizeStillRead) {
  // Elements whose size is not known up front may pass 0; the reservation
  // must not divide by it.
  const std::vector<uint8_t> data = sequence(4);
  ByteCursor in(data);
  RecordReader r(in, "Table");
  std::vector<uint8_t> values;
  r.list("values", 2, 0, values, read_le<uint8_t>);
  std::unordered_map<uint8_t, uint8_t> pairs;
  // The list took bytes 1 and 2, so the map reads key 3 and value 4 with the same element reader.
  r.map("pairs", 1, 0, pairs, read_le<uint8_t>);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(values, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(pairs, (std::unordered_map<uint8_t, uint8_t>{{3, 4}}));
}

TEST(ReadErrorTest, IoCauseCarriesTheWriteErrorText) {
  // A ReadError can also wrap an IoError. Its text becomes the cause, followed by any frames added
  // later.
  ReadError error = ReadError::io(IoError::write_zero());
  error.add_frame("entries", "QmaIndex");
  EXPECT_EQ(error.cause(), ReadError::Cause::kIo);
  EXPECT_EQ(error.to_string(),
            "failed to write whole buffer; While parsing field 'entries' in QmaIndex");
}

}  // namespace
}  // namespace mosaicor
