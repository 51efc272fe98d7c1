#ifndef MOSAICOR_COMMON_CRC32_H_
#define MOSAICOR_COMMON_CRC32_H_

#include <cstdint>
#include <span>

namespace mosaicor {

// The CRC-32 (IEEE 802.3, as zlib computes it) of `bytes`, the checksum of
// every binary file this project writes.
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_CRC32_H_
