#ifndef MOSAICOR_COMMON_BYTES_H_
#define MOSAICOR_COMMON_BYTES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace mosaicor {

// The bytes of a text, for the interfaces that take bytes.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_BYTES_H_
