/*
 * Exercises EntryUnpacker, which receives an entry's stored bytes through feed in slices of any
 * size and hands the decoded bytes to a callback in pieces until finish. StoredEntry builds the
 * stored form with store_bytes, along with the PackEntry that the unpacker checks against. The
 * tests require identical output, with pieces no larger than kUnpackPieceSize, whatever the slice
 * size. They also require that size claims over the cap, or short of what the frame yields, stop
 * the unpacker with a reason.
 */
#include "manifest/entry_unpacker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// A zstd entry of `size` bytes of a repeating text, as a pack stores it.
struct StoredEntry {
  Bytes bytes;
  PackEntry entry;
  Bytes stored;

  explicit StoredEntry(size_t size) : bytes(size) {
    // The text repeats "mosaicor" and shifts every byte up by one after each 4096 bytes, so it
    // compresses well without being one block repeated throughout.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>("mosaicor"[i % 8] + i / 4096);
    auto kept = store_bytes(bytes, kDefaultPackCompressionLevel);
    stored = kept->bytes;
    const Sha256Digest digest = sha256(bytes);
    std::copy_n(digest.begin(), 16, entry.digest.begin());
    // The record points 8 bytes into a pack and claims the stored and decoded sizes, with whatever
    // codec store_bytes chose.
    entry = {entry.digest, 8, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(size),
             kept->codec};
  }
};

TEST(EntryUnpackerTest, GivesTheEntryInBoundedPiecesHoweverItsBytesArrive) {
  // Three full pieces plus 100 bytes means the output must reach the callback in at least four
  // calls.
  const StoredEntry e(3 * kUnpackPieceSize + 100);
  ASSERT_EQ(e.entry.codec, PackCodec::kZstd);
  for (const size_t arrival : {size_t{1}, size_t{7}, size_t{4096}, e.stored.size()}) {
    SCOPED_TRACE(arrival);
    Bytes out;
    size_t largest = 0;
    EntryUnpacker unpacker(e.entry, [&](std::span<const uint8_t> piece) {
      largest = std::max(largest, piece.size());
      out.insert(out.end(), piece.begin(), piece.end());
      return std::expected<void, std::string>();
    });
    for (size_t at = 0; at < e.stored.size(); at += arrival) {
      // The last slice takes only what remains. For example, with 7-byte arrivals, a remainder of
      // 3 bytes is fed as 3.
      const auto fed = unpacker.feed(std::span(e.stored).subspan(at, std::min(arrival, e.stored.size() - at)));
      ASSERT_TRUE(fed.has_value()) << fed.error();
    }
    const auto done = unpacker.finish();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(out, e.bytes);
    EXPECT_LE(largest, kUnpackPieceSize);
  }
}

TEST(EntryUnpackerTest, RefusesWhatTheEntryDoesNotClaim) {
  const StoredEntry e(100000);
  PackEntry over_cap = e.entry, short_claim = e.entry;
  over_cap.size = kMaxPackEntrySize + 1;
  // The claim of 99999 bytes is one byte short of the 100000 that the frame yields.
  short_claim.size -= 1;
  struct Case {
    const char* name;
    PackEntry entry;
    const char* error;
    size_t handed_at_most;
  };
  // An entry over the cap must hand nothing to the callback. A short claim may pass on up to its
  // 99999 bytes, but must never pass the extra byte.
  const Case cases[] = {
      {"over the cap: nothing is decompressed", over_cap, "more than the 268435456", 0},
      {"a frame that yields more: stopped at the byte too many", short_claim,
       "the frame yields more than the 99999 bytes", 99999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t handed = 0;
    EntryUnpacker unpacker(c.entry, [&](std::span<const uint8_t> piece) {
      handed += piece.size();
      return std::expected<void, std::string>();
    });
    auto result = unpacker.feed(e.stored);
    // The refusal may come from feed or only from finish; either way, the result must be an error.
    if (result) result = unpacker.finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_LE(handed, c.handed_at_most);
  }
  // These pin the stored-length limit exactly: a stored length one past kMaxPackEntryStoredLength
  // is refused, and a stored length equal to it is accepted.
  EXPECT_FALSE(check_entry_claims(kMaxPackEntrySize, kMaxPackEntryStoredLength + 1).has_value());
  EXPECT_TRUE(check_entry_claims(kMaxPackEntrySize, kMaxPackEntryStoredLength).has_value());
}

}  // namespace
}  // namespace mosaicor
