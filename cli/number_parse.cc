/*
 * Parses command-line integers and durations through one shared digit scanner, parse_unsigned. It
 * accepts an optional single '+' and digits below the given base, and reports empty input, a bad
 * digit or a value above UINT32_MAX with fixed reasons. The hex and duration parsers strip their
 * own prefix or unit first and wrap the reason with the quoted input. The decimal parser returns
 * the reason bare.
 */
#include "cli/number_parse.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"

namespace mosaicor {
namespace {

constexpr const char* kEmptyReason = "cannot parse integer from empty string";
constexpr const char* kDigitReason = "invalid digit found in string";
constexpr const char* kOverflowReason = "number too large to fit in target type";

// Digits of `base` after an optional single '+'; the failure is the reason.
std::expected<uint32_t, std::string> parse_unsigned(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::unexpected(kEmptyReason);
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" is reported as a bad digit, not as empty input.
    if (digits.empty()) return std::unexpected(kDigitReason);
  }
  uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(kDigitReason);
    }
    // Hex letters are recognised in every base, so in base 10 "1a" fails here as a bad digit.
    if (digit >= base) return std::unexpected(kDigitReason);
    value = value * base + digit;
    // Once value is clamped to 2^32, multiplying by 16 and adding 15 still fits in 64 bits, so
    // every later digit is still checked. A bad digit after an overflow wins: "99999999999x" gives
    // the digit reason, not the overflow reason.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX + 1ull;  // keep scanning for bad digits without wrapping
    }
  }
  if (overflow) return std::unexpected(kOverflowReason);
  return static_cast<uint32_t>(value);
}

}  // namespace

std::expected<uint32_t, std::string> parse_hex_u32(std::string_view text) {
  std::string_view digits = text;
  // Only one prefix is removed. "0x" alone leaves empty digits and so gets the empty reason, and
  // "0x+1f" is accepted because the '+' is handled after the prefix.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t value, parse_unsigned(digits, 16),
                   [&](const std::string& reason) {
                     return fmt::format("invalid hex u32 {}: {}", quoted_form(text), reason);
                   });
  return value;
}

std::expected<uint32_t, std::string> parse_decimal_u32(std::string_view text) {
  return parse_unsigned(text, 10);
}

std::expected<int64_t, std::string> parse_duration_seconds(std::string_view text) {
  auto invalid = [text](std::string_view reason) {
    return std::unexpected(fmt::format("invalid duration {}: {}", quoted_form(text), reason));
  };
  // Refused before the switch because back() on an empty view is undefined.
  if (text.empty()) return invalid("give a number and a unit, s, m, h or d, like 30d");
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return invalid("give a number and a unit, s, m, h or d, like 30d");
  }
  text.remove_suffix(1);
  // parse_unsigned would accept a leading '+', so durations refuse it here. "-3d" fails later, as
  // a bad digit.
  if (text.starts_with('+')) return invalid(kDigitReason);
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t count, parse_unsigned(text, 10), invalid);
  if (count == 0) return invalid("a duration of nothing");
  // count is at most UINT32_MAX and unit at most 86400, so the product fits in int64; for
  // "4294967295d" it is about 3.7e14.
  return static_cast<int64_t>(count) * unit;
}

}  // namespace mosaicor
