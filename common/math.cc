/*
 * Reads the small geometric records field by field through RecordReader, in the order the data
 * stores them, with nested records read by their own reader.
 */
#include "common/math.h"

#include "common/record_reader.h"

namespace mosaicor {

ReadResult<Vector3> read_vector3(ByteCursor& in) {
  RecordReader r(in, "Vector3");
  Vector3 v{};
  r.field("x", v.x);
  r.field("y", v.y);
  r.field("z", v.z);
  return r.finish(v);
}

ReadResult<Quaternion> read_quaternion(ByteCursor& in) {
  RecordReader r(in, "Quaternion");
  Quaternion q{};
  r.field("w", q.w);
  r.field("x", q.x);
  r.field("y", q.y);
  r.field("z", q.z);
  return r.finish(q);
}

ReadResult<Sphere> read_sphere(ByteCursor& in) {
  RecordReader r(in, "Sphere");
  Sphere s{};
  // The nested reader is passed to field, so a Sphere's center is read as a whole Vector3 before
  // its radius.
  r.field("center", s.center, read_vector3);
  r.field("radius", s.radius);
  return r.finish(s);
}

ReadResult<Frame> read_frame(ByteCursor& in) {
  RecordReader r(in, "Frame");
  Frame f{};
  r.field("origin", f.origin, read_vector3);
  r.field("orientation", f.orientation, read_quaternion);
  return r.finish(f);
}

}  // namespace mosaicor
