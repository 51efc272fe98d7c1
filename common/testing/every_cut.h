#ifndef MOSAICOR_COMMON_TESTING_EVERY_CUT_H_
#define MOSAICOR_COMMON_TESTING_EVERY_CUT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_cursor.h"
#include "common/read_error.h"

namespace mosaicor {

// Reads `full` cut at every shorter length with `read` (ByteCursor& ->
// ReadResult<T>). Each cut sits behind a few lead bytes, so a reader that
// does not put the position back to its own start is caught. Every cut must
// fail with end of data; `check(cut, error)` may look further.
template <typename ReadFn, typename Check>
void expect_every_cut_fails(std::span<const uint8_t> full, ReadFn read, Check check) {
  const std::vector<uint8_t> lead = {0xEE, 0xEE, 0xEE};
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> data = lead;
    data.insert(data.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    ByteCursor in(data);
    in.set_position(lead.size());
    auto result = read(in);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().cause(), ReadError::Cause::kEndOfData);
    EXPECT_EQ(in.position(), lead.size());
    check(cut, result.error());
  }
}

// The first `length` bytes of `bytes`, as a buffer of their own (so a reader
// that runs past the end trips the sanitizers).
inline std::vector<uint8_t> prefix(std::span<const uint8_t> bytes, size_t length) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

// The same check for decoders of a whole buffer or file: `decode` (a byte
// span -> a result that converts to false on failure) must fail on every
// shorter prefix of `full`; `check(cut, result)` may look further.
template <typename DecodeFn, typename Check>
void expect_every_prefix_fails(std::span<const uint8_t> full, DecodeFn decode, Check check) {
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> data = prefix(full, cut);
    const auto result = decode(std::span<const uint8_t>(data));
    ASSERT_FALSE(result);
    check(cut, result);
  }
}

template <typename DecodeFn>
void expect_every_prefix_fails(std::span<const uint8_t> full, DecodeFn decode) {
  expect_every_prefix_fails(full, decode, [](size_t, const auto&) {});
}

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_EVERY_CUT_H_
