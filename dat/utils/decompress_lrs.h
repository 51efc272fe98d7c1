#ifndef MOSAICOR_DAT_UTILS_DECOMPRESS_LRS_H_
#define MOSAICOR_DAT_UTILS_DECOMPRESS_LRS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/resource.h"

namespace mosaicor {

// Expands a DAT file stored with the container's LZ compression: a u32
// decompressed length, then tokens steered by control bytes (bit 1 a 12-bit
// distance / 4-bit length back-reference, bit 0 a literal). Never fails:
// damaged input gives a shorter (or wrong) result. Input shorter than the
// length field is returned as it is.
Bytes decompress_lrs(std::span<const uint8_t> stored);

// The most bytes that decompressing `stored` can give: the declared length,
// or less where the data cannot expand that far.
size_t lrs_output_bound(std::span<const uint8_t> stored);

// As decompress_lrs, writing into `out` (which holds at least
// lrs_output_bound(stored) bytes); returns how many bytes it wrote.
size_t decompress_lrs_into(std::span<const uint8_t> stored, std::span<uint8_t> out);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_DECOMPRESS_LRS_H_
