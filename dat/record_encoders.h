#ifndef MOSAICOR_DAT_RECORD_ENCODERS_H_
#define MOSAICOR_DAT_RECORD_ENCODERS_H_

#include <cstdint>
#include <span>

#include "common/byte_writer.h"
#include "common/math.h"
#include "dat/file_type/setup_model.h"
#include "dat/file_type/surface.h"
#include "dat/file_type/surface_texture.h"
#include "dat/file_type/texture.h"
#include "dat/landblock/landblock_info.h"
#include "dat/resource.h"

// Writers for the game's asset records, the inverse of their decoders, so
// tests, fuzzers and fixture builders can make well-formed records (and cut
// or patch them). Each writes the record from its struct in layout order;
// counts come from the lengths of the lists. Map entries are written in key
// order, so a record decoded and encoded again gives the same bytes.
//
// The structs must be consistent with their own flags, as a decoded record
// is: fields the flags (or the surface type, or the pixel format) announce
// are written from the optional values, zeros standing in for absent ones;
// fields they do not announce are left out. Each placement's frames are
// written as stored, one per part.

namespace mosaicor {

void write_vector3(ByteWriter& out, const Vector3& v);
void write_quaternion(ByteWriter& out, const Quaternion& q);
void write_sphere(ByteWriter& out, const Sphere& s);
void write_frame(ByteWriter& out, const Frame& f);

Bytes encode_landblock_info(const LandblockInfo& info);
Bytes encode_setup_model(const SetupModel& setup);

// The three forms of a GfxObj's packed surface count.
enum class GfxObjCountForm {
  kOneByte,    // up to 0x7F
  kTwoBytes,   // up to 0x3FFF
  kFourBytes,  // up to 0x3FFFFFFF
};

// A GfxObj's leading bytes as far as its surface list: `id`, four bytes the
// surface reader skips, the count in the given form, the DIDs. The form must
// be able to hold the count. Without a form, the shortest that fits.
Bytes encode_gfx_obj(std::span<const uint32_t> surfaces, GfxObjCountForm form, uint32_t id = 0);
Bytes encode_gfx_obj(std::span<const uint32_t> surfaces);

Bytes encode_surface(const Surface& surface);
Bytes encode_surface_texture(const SurfaceTexture& texture);
Bytes encode_texture(const Texture& texture);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_RECORD_ENCODERS_H_
