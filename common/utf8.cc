/*
 * Validates UTF-8 one sequence at a time. The lead byte sets the width, the second byte is
 * range-checked against overlong forms, surrogates and values above U+10FFFF, and later bytes need
 * only be continuations. The first problem found is returned with the index where the sequence
 * starts.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace mosaicor {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

size_t sequence_width(unsigned char first) {
  if (first < 0x80) return 1;
  // C0 and C1 are refused because they could only start overlong two-byte forms.
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// Second-byte ranges that exclude overlong forms, surrogates and code points
// above U+10FFFF.
bool second_byte_ok(unsigned char first, unsigned char second) {
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len == 0) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len,
                     valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  size_t i = 0;
  while (i < len) {
    const unsigned char first = bytes[i];
    const size_t width = sequence_width(first);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Error{i, 1};
    for (size_t k = 1; k < width; ++k) {
      // Input that ends inside a sequence yields error_len 0 even when the bytes so far were
      // valid. For example, "a\xC3" gives {1, 0}.
      if (i + k >= len) return Utf8Error{i, 0};
      const unsigned char b = bytes[i + k];
      const bool ok = k == 1 ? second_byte_ok(first, b) : is_continuation(b);
      // k counts the good bytes before this one, so a bad third byte gives an error length of 2.
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace mosaicor
