/*
 * Tests conversion between whole seconds since the epoch and the fixed UTC text form. Formatting
 * clamps negative seconds to the epoch and still handles the largest int64, writing more than four
 * year digits. Parsing accepts only the exact form with a four-digit year from 1970 on, and gives
 * back the seconds the text was made from.
 */
#include "manifest/timestamp.h"

#include <cstdint>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(TimestampTest, CalendarCases) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // The cases include one second short of a full day (86399, giving 23:59:59), a year divisible by
  // 400 (a leap year), a year divisible by 100 only (no leap day), and the first second needing a
  // fifth year digit.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1970-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::min(), "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {94694399, "1972-12-31T23:59:59Z"},        // last day of a leap year
      {951782400, "2000-02-29T00:00:00Z"},       // divisible by 400: leap
      {4107542400, "2100-03-01T00:00:00Z"},      // divisible by 100 only: no 29 February
      {1772352309, "2026-03-01T08:05:09Z"},
      {1835481599, "2028-02-29T23:59:59Z"},
      {1835481600, "2028-03-01T00:00:00Z"},
      {13601044800, "2400-12-31T12:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {std::numeric_limits<int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iso_8601_from_seconds(c.seconds), c.text) << c.seconds;
    // The round trip is checked only from 0 to the last second with a four-digit year. Parsing
    // needs exactly four year digits, and clamped negatives would parse back as 0.
    if (c.seconds >= 0 && c.seconds <= 253402300799) {
      EXPECT_EQ(seconds_from_iso_8601(c.text), c.seconds) << c.text;
    }
  }
}

TEST(TimestampTest, ParsingRefusesAnyOtherText) {
  for (const char* text : {"2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z",
                           "2026-01-01T00:60:00Z", "1969-12-31T23:59:59Z", "2026-01-01 00:00:00Z",
                           "2026-01-01T00:00:00", "2026-01-01T00:00:00+00:00", "+026-01-01T00:00:00Z",
                           ""}) {
    // Refused inputs: a day that does not exist, month 13, hour 24, minute 60, a year before 1970,
    // a space separator, a missing Z, an offset, a sign and the empty string.
    EXPECT_EQ(seconds_from_iso_8601(text), std::nullopt) << text;
  }
}

TEST(TimestampTest, NowHasTheFixedForm) {
  // The current time changes from run to run, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(iso_8601_now(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

}  // namespace
}  // namespace mosaicor
