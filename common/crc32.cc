#include "common/crc32.h"

#include <zlib.h>

namespace mosaicor {

uint32_t crc32(std::span<const uint8_t> bytes) {
  // crc32_z takes a size_t length, so inputs above 4 GiB need no chunking.
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), bytes.data(), bytes.size()));
}

}  // namespace mosaicor
