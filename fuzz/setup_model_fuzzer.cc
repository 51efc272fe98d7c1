// Decodes the input as a SetupModel record; whatever decodes must survive being
// written out and read back.

#include "dat/file_type/setup_model.h"
#include "fuzz/record_fuzzer.h"

MOSAICOR_RECORD_FUZZER(SetupModel, encode_setup_model)
