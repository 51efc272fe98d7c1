// Decodes the input as a LandblockInfo record; whatever decodes must survive being
// written out and read back.

#include "dat/landblock/landblock_info.h"
#include "fuzz/record_fuzzer.h"

MOSAICOR_RECORD_FUZZER(LandblockInfo, encode_landblock_info)
