#ifndef MOSAICOR_SIGNING_BASE64_H_
#define MOSAICOR_SIGNING_BASE64_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mosaicor {

// Standard base64 with padding.
std::string base64_encode(std::span<const uint8_t> bytes);

// The bytes of standard padded base64; nullopt for anything else (a length
// that is not a multiple of 4, a character outside the alphabet, padding
// anywhere but at the end).
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_BASE64_H_
