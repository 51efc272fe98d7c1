/*
 * Checks human_size against a table of byte counts. It covers singular and plural below 1 KiB, the
 * first KiB, rounding that carries into the next unit, and the largest uint64 value.
 */
#include "cli/human_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mosaicor {
namespace {

TEST(HumanSizeTest, BinaryUnitsBesideTheGroupedCount) {
  struct Case {
    uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB (1,024 bytes)"},
      {21660567, "20.7 MiB (21,660,567 bytes)"},
      // Rounds up into the next unit rather than printing "1024.0 KiB".
      {1048575, "1.0 MiB (1,048,575 bytes)"},
      {1390000000, "1.3 GiB (1,390,000,000 bytes)"},
      {UINT64_MAX, "16.0 EiB (18,446,744,073,709,551,615 bytes)"},
  };
  // Streaming the byte count names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace mosaicor
