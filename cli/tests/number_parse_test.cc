/*
 * Checks parse_duration_seconds on accepted durations, including the largest u32 count in days. It
 * also checks refused inputs: empty text, a missing or unknown unit, zero, signs, an inner space
 * and a count one past UINT32_MAX. It then pins the exact text of one error.
 */
#include "cli/number_parse.h"

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(NumberParseTest, Durations) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  };
  const Case cases[] = {
      {"30d", 30 * 86400}, {"12h", 12 * 3600}, {"90m", 5400}, {"1s", 1},
      {"4294967295d", int64_t{4294967295} * 86400},
      {"", -1}, {"30", -1}, {"d", -1}, {"0d", -1}, {"+3d", -1}, {"-3d", -1}, {"3 d", -1},
      {"3w", -1}, {"4294967296s", -1},
  };
  for (const Case& c : cases) {
    auto parsed = parse_duration_seconds(c.text);
    // Every refusal maps to -1, a value no accepted duration can produce because counts start at
    // one.
    EXPECT_EQ(parsed ? *parsed : -1, c.seconds) << c.text;
  }
  EXPECT_EQ(parse_duration_seconds("3w").error(),
            "invalid duration \"3w\": give a number and a unit, s, m, h or d, like 30d");
}

}  // namespace
}  // namespace mosaicor
