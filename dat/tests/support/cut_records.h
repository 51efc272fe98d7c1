#ifndef MOSAICOR_DAT_TESTS_SUPPORT_CUT_RECORDS_H_
#define MOSAICOR_DAT_TESTS_SUPPORT_CUT_RECORDS_H_

#include <gtest/gtest.h>

#include "common/src/byte_cursor.h"
#include "dat/src/resource.h"

namespace mosaicor {

// Reads `full` cut at every shorter length with `read` (ByteCursor& ->
// ReadResult<T>). Each cut sits behind a few lead bytes, so a reader that
// does not put the position back to its own start is caught. Every cut must
// fail with end of data; `check(cut, error)` may look further.
template <typename ReadFn, typename Check>
void expect_every_cut_fails(const Bytes& full, ReadFn read, Check check) {
  const Bytes lead = {0xEE, 0xEE, 0xEE};
  for (size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    Bytes data = lead;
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

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_TESTS_SUPPORT_CUT_RECORDS_H_
