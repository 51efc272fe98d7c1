#ifndef MOSAICOR_COMMON_LEB128_H_
#define MOSAICOR_COMMON_LEB128_H_

#include <cstdint>

#include "common/byte_cursor.h"
#include "common/read_error.h"

namespace mosaicor {

// Unsigned LEB128: seven bits per byte, low group first, bit 7 set on every
// byte but the last; the reading side of ByteWriter::leb128. A value that
// runs past the end of the data is end of data; one that needs more than 64
// bits is refused rather than silently wrapped. Redundant trailing zero
// groups (0x80 0x00 for 0) are accepted as long as the value fits. On failure
// the position is where it was.
ReadResult<uint64_t> read_leb128(ByteCursor& in);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_LEB128_H_
