// Decodes the input as a Texture record; whatever decodes must survive being
// written out and read back.

#include "dat/file_type/texture.h"
#include "fuzz/record_fuzzer.h"

MOSAICOR_RECORD_FUZZER(Texture, encode_texture)
