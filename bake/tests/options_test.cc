/*
 * Checks the two number parsers from the outside: parse_hex_u32 against forms it must accept with
 * their values, and against forms it must refuse with the exact message, and parse_decimal_u32
 * against a short list of each. Hex takes an optional 0x or 0X, then one optional plus sign, then
 * any number of leading zeros. Its message is 'invalid hex u32 "<text>": ' followed by the reason.
 * Decimal returns the bare reason, so the same three reasons appear in both tests.
 */
#include "bake/options.h"

#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

struct Accepted {
  const char* text;
  uint32_t value;
};

struct Rejected {
  const char* text;
  const char* message;
};

TEST(ParseHexU32Test, AcceptedForms) {
  // Leading zeros do not count toward the eight-digit limit: "0x00000000ffffffff" has sixteen
  // digits and still gives 0xFFFFFFFF. A prefix is optional, so "12" is read as hex and gives
  // 0x12, not twelve.
  const Accepted cases[] = {
      {"0xA9B4", 0xA9B4},      {"0XA9B4", 0xA9B4},         {"A9B4", 0xA9B4},
      {"a9b4", 0xA9B4},        {"+a9b4", 0xA9B4},          {"0x0000A9B4", 0xA9B4},
      {"000000000A9B4", 0xA9B4}, {"0x+A9B4", 0xA9B4},      {"0", 0},
      {"0x0", 0},              {"0xFFFFFFFF", 0xFFFFFFFF}, {"0x00000000ffffffff", 0xFFFFFFFF},
      {"12", 0x12},
  };
  for (const Accepted& c : cases) {
    auto value = parse_hex_u32(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(ParseHexU32Test, RejectedFormsNameTheValueAndTheReason) {
  // A prefix with nothing after it counts as empty, as the bare "" does. Any stray character is an
  // invalid digit: a lone or doubled plus, a plus before the prefix, a minus, a second prefix, or
  // surrounding whitespace. "100000000" is nine significant hex digits, one past 0xFFFFFFFF, so it
  // is too large.
  const Rejected cases[] = {
      {"", R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {"0x", R"(invalid hex u32 "0x": cannot parse integer from empty string)"},
      {"0X", R"(invalid hex u32 "0X": cannot parse integer from empty string)"},
      {"xyz", R"(invalid hex u32 "xyz": invalid digit found in string)"},
      {"0x-1", R"(invalid hex u32 "0x-1": invalid digit found in string)"},
      {"-1", R"(invalid hex u32 "-1": invalid digit found in string)"},
      {"+", R"(invalid hex u32 "+": invalid digit found in string)"},
      {"0x+", R"(invalid hex u32 "0x+": invalid digit found in string)"},
      {"++1", R"(invalid hex u32 "++1": invalid digit found in string)"},
      {"0x0x1", R"(invalid hex u32 "0x0x1": invalid digit found in string)"},
      {"+0x1", R"(invalid hex u32 "+0x1": invalid digit found in string)"},
      {" a9b4", R"(invalid hex u32 " a9b4": invalid digit found in string)"},
      {"a9b4\n", R"(invalid hex u32 "a9b4\n": invalid digit found in string)"},
      {"g", R"(invalid hex u32 "g": invalid digit found in string)"},
      {"a\"b", R"(invalid hex u32 "a\"b": invalid digit found in string)"},
      {"100000000", R"(invalid hex u32 "100000000": number too large to fit in target type)"},
      {"0x100000000", R"(invalid hex u32 "0x100000000": number too large to fit in target type)"},
      {"FFFFFFFFFFFFFFFFFFFF",
       R"(invalid hex u32 "FFFFFFFFFFFFFFFFFFFF": number too large to fit in target type)"},
  };
  for (const Rejected& c : cases) {
    auto value = parse_hex_u32(c.text);
    ASSERT_FALSE(value) << c.text;
    // The whole message must match. The quoted text escapes what it holds: the input a"b appears
    // as a\"b, and a trailing newline appears as \n.
    EXPECT_EQ(value.error(), c.message);
  }
}

TEST(ParseDecimalU32Test, AcceptsDecimalOnly) {
  EXPECT_EQ(parse_decimal_u32("2"), 2u);
  EXPECT_EQ(parse_decimal_u32("+2"), 2u);
  EXPECT_EQ(parse_decimal_u32("0002"), 2u);
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  // 4294967295 is the largest uint32_t; one more than that is too large rather than wrapping to
  // zero.
  EXPECT_EQ(parse_decimal_u32("4294967296").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_decimal_u32("").error(), "cannot parse integer from empty string");
  // No base prefix, hex letters, trailing space or exponent: only decimal digits after an optional
  // plus.
  for (const char* text : {"0x2", "a", "abc", "-1", "+", "2 ", "1e3"}) {
    EXPECT_EQ(parse_decimal_u32(text).error(), "invalid digit found in string") << text;
  }
}

}  // namespace
}  // namespace mosaicor
