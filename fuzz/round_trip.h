#ifndef MOSAICOR_FUZZ_ROUND_TRIP_H_
#define MOSAICOR_FUZZ_ROUND_TRIP_H_

#include <cstdio>
#include <cstdlib>

#include "dat/src/resource.h"

namespace mosaicor::fuzz {

// A record that decoded must say the same thing once written out by its
// encoder and read back: otherwise the decoder accepted bytes it does not
// read the way it writes them. Aborts, which libFuzzer reports as a crash.
// Maps are written in key order, so the check compares the first re-encoding
// with the second rather than with the fuzzed bytes.
template <typename Record, typename Decode, typename Encode>
void check_round_trip(const Record& decoded, Decode decode, Encode encode, const char* what) {
  const Bytes once = encode(decoded);
  auto again = decode(once);
  if (!again) {
    std::fprintf(stderr, "%s: the re-encoded record does not decode\n", what);
    std::abort();
  }
  if (encode(*again) != once) {
    std::fprintf(stderr, "%s: the re-encoded record decodes differently\n", what);
    std::abort();
  }
}

}  // namespace mosaicor::fuzz

#endif  // MOSAICOR_FUZZ_ROUND_TRIP_H_
