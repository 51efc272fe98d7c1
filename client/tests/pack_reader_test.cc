/*
 * Tests merge_ranges, which groups wanted catalog entries into per-pack byte ranges and lists the
 * indices of the entries each range covers. Entries merge only within one pack, when the hole
 * between them is at most the gap and the merged length stays within the cap. An entry longer than
 * the cap still forms its own range.
 */
#include "client/pack_reader.h"

#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

// Both lengths are set equal, so each case depends only on pack, offset and length.
PackedCatalogEntry at(uint32_t pack, uint64_t offset, uint64_t length) {
  PackedCatalogEntry e;
  e.pack = pack;
  e.offset = offset;
  e.stored_length = length;
  e.size = length;
  return e;
}

struct Range {
  uint32_t pack;
  uint64_t offset, length;
  std::vector<size_t> entries;
  // A defaulted == lets EXPECT_EQ compare whole vectors of ranges.
  bool operator==(const Range&) const = default;
};

std::vector<Range> merged(const std::vector<PackedCatalogEntry>& entries, uint64_t gap, uint64_t cap) {
  std::vector<Range> out;
  for (const MergedRange& r : merge_ranges(entries, gap, cap)) out.push_back({r.pack, r.offset, r.length, r.entries});
  return out;
}

TEST(MergeRangesTest, MergesNeighboursWithinTheGapAndTheCapOnly) {
  struct Case {
    const char* name;
    std::vector<PackedCatalogEntry> entries;
    uint64_t gap, cap;
    std::vector<Range> want;
  };
  // Sorted by offset, "within the gap" has entries at 8 and 100: the hole 100-18=82 equals the
  // gap, giving 8..110, length 102, with entry indices in offset order {1, 0}. In the cap case
  // 60+60=120 exceeds 100, so the ranges stay apart.
  const std::vector<Case> cases = {
      {"adjacent, gap 0", {at(0, 8, 10), at(0, 18, 5)}, 0, 1 << 20, {{0, 8, 15, {0, 1}}}},
      {"one byte apart, gap 0", {at(0, 8, 10), at(0, 19, 5)}, 0, 1 << 20, {{0, 8, 10, {0}}, {0, 19, 5, {1}}}},
      {"within the gap, unsorted", {at(0, 100, 10), at(0, 8, 10)}, 82, 1 << 20, {{0, 8, 102, {1, 0}}}},
      {"other pack", {at(0, 8, 10), at(1, 18, 5)}, 64, 1 << 20, {{0, 8, 10, {0}}, {1, 18, 5, {1}}}},
      {"cap stops the merge", {at(0, 0, 60), at(0, 60, 60)}, 0, 100, {{0, 0, 60, {0}}, {0, 60, 60, {1}}}},
      {"longer than the cap alone", {at(0, 0, 300)}, 0, 100, {{0, 0, 300, {0}}}},
      {"wanted twice", {at(0, 8, 10), at(0, 8, 10)}, 0, 1 << 20, {{0, 8, 10, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.entries, c.gap, c.cap), c.want);
  }
}

}  // namespace
}  // namespace mosaicor
