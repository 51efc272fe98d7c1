#ifndef MOSAICOR_FUZZ_RECORD_FUZZER_H_
#define MOSAICOR_FUZZ_RECORD_FUZZER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "dat/resource.h"
#include "dat/record_encoders.h"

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

// Decodes the input with Record::unpack; what decodes must pass the round
// trip through `encode`.
template <typename Record>
int fuzz_record(std::span<const uint8_t> input, Bytes (*encode)(const Record&), const char* what) {
  auto decode = [](std::span<const uint8_t> bytes) { return Record::unpack(bytes); };
  auto decoded = decode(input);
  if (!decoded) {
    (void)decoded.error().to_string();
    return 0;
  }
  check_round_trip(*decoded, decode, encode, what);
  return 0;
}

}  // namespace mosaicor::fuzz

// The whole fuzz target for a record type of namespace mosaicor and its test
// encoder, e.g. MOSAICOR_RECORD_FUZZER(Surface, encode_surface).
#define MOSAICOR_RECORD_FUZZER(Record, encode)                              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    return ::mosaicor::fuzz::fuzz_record<::mosaicor::Record>(               \
        {data, size}, ::mosaicor::encode, #Record);                         \
  }

#endif  // MOSAICOR_FUZZ_RECORD_FUZZER_H_
