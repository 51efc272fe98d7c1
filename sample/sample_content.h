#ifndef MOSAICOR_SAMPLE_SAMPLE_CONTENT_H_
#define MOSAICOR_SAMPLE_SAMPLE_CONTENT_H_

#include <cstddef>
#include <cstdint>

#include "common/byte_writer.h"
#include "common/math.h"
#include "sample/sample_rng.h"

namespace mosaicor {

// Filler for the parts of records that nothing reads: `n` bytes of short
// random runs mixed with repeats of what came shortly before, so that an
// LZ-style compressor gets them to about half, as with real model data.
void append_structured(ByteWriter& out, SampleRng& rng, size_t n);

// A placement within `extent` of the origin, turned by one of a few fixed
// rotations about the vertical axis (fixed, so no maths library decides
// the bytes).
Frame random_frame(SampleRng& rng, float extent);

// A model or cell vertex: position, normal and one texture coordinate.
void append_vertex(ByteWriter& out, SampleRng& rng, uint16_t index, float extent);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_SAMPLE_CONTENT_H_
