#include "common/utf8.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::optional<Utf8Error> error;  // nullopt: valid
};

// error_len follows the convention the namespace messages rely on: the length
// of the longest valid prefix of the bad sequence plus one, or 0 when the
// input simply ends inside a sequence.
TEST(ValidateUtf8Test, ReportsWhereAndHowTheTextStopsBeingUtf8) {
  const Utf8Case cases[] = {
      {"ascii", "eor/portal", std::nullopt},
      {"all widths", "\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88", std::nullopt},
      {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone continuation", "ab\x80", Utf8Error{2, 1}},
      {"overlong two-byte lead", "\xC0\x80", Utf8Error{0, 1}},
      {"overlong three-byte", "\xE0\x80\x80", Utf8Error{0, 1}},
      {"surrogate", "x\xED\xA0\x80", Utf8Error{1, 1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Utf8Error{0, 1}},
      {"lead byte F5", "\xF5\x80", Utf8Error{0, 1}},
      {"bad third byte", "\xE2\x82\x41", Utf8Error{0, 2}},
      {"bad fourth byte", "\xF0\x9F\x98\x41", Utf8Error{0, 3}},
      {"truncated two-byte", "a\xC3", Utf8Error{1, 0}},
      {"truncated three-byte", "ab\xE2\x82", Utf8Error{2, 0}},
      {"truncated four-byte", "\xF0\x9F\x98", Utf8Error{0, 0}},
      {"bad second byte at the end", "\xE0\x80", Utf8Error{0, 1}},
  };
  for (const Utf8Case& c : cases) {
    const auto error = validate_utf8(c.bytes);
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.name;
    if (!error) continue;
    EXPECT_EQ(error->valid_up_to, c.error->valid_up_to) << c.name;
    EXPECT_EQ(error->error_len, c.error->error_len) << c.name;
  }
}

TEST(ValidateUtf8Test, ErrorTexts) {
  EXPECT_EQ((Utf8Error{4, 2}).to_string(), "invalid utf-8 sequence of 2 bytes from index 4");
  EXPECT_EQ((Utf8Error{31, 0}).to_string(), "incomplete utf-8 byte sequence from index 31");
}

}  // namespace
}  // namespace mosaicor
