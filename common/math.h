#ifndef MOSAICOR_COMMON_MATH_H_
#define MOSAICOR_COMMON_MATH_H_

#include "common/byte_cursor.h"
#include "common/read_error.h"

namespace mosaicor {

// The small geometric records embedded in the game's asset records. Floats
// are kept exactly as stored: no normalisation, no NaN or sign checks.

struct Vector3 {
  float x, y, z;
};

// The scalar part comes first in the data.
struct Quaternion {
  float w, x, y, z;
};

struct Sphere {
  Vector3 center;
  float radius;
};

// A placement: the graphics records (animation frames, locations, lights)
// and the landblock records (placed objects, buildings) share this layout,
// so both read it through `read_frame`.
struct Frame {
  Vector3 origin;
  Quaternion orientation;
};

ReadResult<Vector3> read_vector3(ByteCursor& in);
ReadResult<Quaternion> read_quaternion(ByteCursor& in);
ReadResult<Sphere> read_sphere(ByteCursor& in);
ReadResult<Frame> read_frame(ByteCursor& in);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_MATH_H_
