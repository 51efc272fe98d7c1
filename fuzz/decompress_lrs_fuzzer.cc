// Expands the input as DAT-compressed data, and compresses it with the test
// encoder to check that well-formed data comes back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/byte_cursor.h"
#include "dat/utils/decompress_lrs.h"
#include "dat/utils/lrs_encoder.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decompress_lrs: %s\n", what);
  std::abort();
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);

  const Bytes expanded = decompress_lrs(input);
  if (size >= 4 && expanded.size() > ByteCursor::load<uint32_t>(data)) {
    fail("output longer than the declared length");
  }

  const Bytes packed = compress_lrs(input);
  if (decompress_lrs(packed) != Bytes(input.begin(), input.end())) {
    fail("compressed data does not expand to what was compressed");
  }
  return 0;
}
