// Decodes the input as a SurfaceTexture record; whatever decodes must survive being
// written out and read back.

#include "dat/file_type/surface_texture.h"
#include "fuzz/record_fuzzer.h"

MOSAICOR_RECORD_FUZZER(SurfaceTexture, encode_surface_texture)
