#ifndef MOSAICOR_CLI_NUMBER_PARSE_H_
#define MOSAICOR_CLI_NUMBER_PARSE_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mosaicor {

// The value parser of --boot-landblock: hexadecimal, with an optional 0x/0X
// prefix and an optional '+'. The error is "invalid hex u32 "<value>": <reason>".
std::expected<uint32_t, std::string> parse_hex_u32(std::string_view text);

// Strictly decimal u32 with an optional '+'; the error is the reason alone.
std::expected<uint32_t, std::string> parse_decimal_u32(std::string_view text);

// A length of time in seconds: decimal digits and one unit, s, m, h or d
// ("30d", "12h"). The error is "invalid duration "<value>": <reason>".
std::expected<int64_t, std::string> parse_duration_seconds(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_NUMBER_PARSE_H_
