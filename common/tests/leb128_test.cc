/*
 * Checks read_leb128 against ByteWriter::leb128: round trips across widths up to UINT64_MAX, and
 * refusals of truncated or out-of-range encodings that leave the cursor unmoved. It also checks
 * that non-minimal zero groups are accepted.
 */
#include "common/leb128.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"

namespace mosaicor {
namespace {

TEST(Leb128Test, ReadsWhatTheWriterWrites) {
  const uint64_t values[] = {0, 1, 127, 128, 300, 0x01000001, 0xFFFFFFFF, 1ull << 63, UINT64_MAX};
  for (uint64_t value : values) {
    SCOPED_TRACE(value);
    ByteWriter out;
    // The trailing 0xEE byte shows that the reader stops right after the last group and does not
    // consume to the end.
    out.leb128(value).u8(0xEE);
    ByteCursor in(out.buffer());
    auto read = read_leb128(in);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, value);
    EXPECT_EQ(in.remaining(), 1u);
  }
}

TEST(Leb128Test, RefusesShortAndOversizedValuesWithoutMoving) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ReadError::Cause cause;
  };
  const Case cases[] = {
      {"empty", {}, ReadError::Cause::kEndOfData},
      {"continuation at the end", {0x80, 0x80}, ReadError::Cause::kEndOfData},
      {"tenth byte above bit 63",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       ReadError::Cause::kMessage},
      {"eleven bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       ReadError::Cause::kMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor in(c.bytes);
    auto read = read_leb128(in);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().cause(), c.cause);
    EXPECT_EQ(in.position(), 0u);
  }
}

TEST(Leb128Test, AcceptsRedundantZeroGroups) {
  // 0x85 carries 5 with the continuation bit set, 0x80 adds a zero group and continues, and 0x00
  // ends the value. The result stays 5 and all three bytes are consumed.
  const std::vector<uint8_t> bytes = {0x85, 0x80, 0x00};
  ByteCursor in(bytes);
  auto read = read_leb128(in);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 5u);
  EXPECT_EQ(in.position(), 3u);
}

}  // namespace
}  // namespace mosaicor
