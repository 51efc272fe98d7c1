// Decodes the input as a Surface record; whatever decodes must survive being
// written out and read back.

#include "dat/file_type/surface.h"
#include "fuzz/record_fuzzer.h"

MOSAICOR_RECORD_FUZZER(Surface, encode_surface)
