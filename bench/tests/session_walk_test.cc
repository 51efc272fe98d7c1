#include "bench/session_walk.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

uint16_t lb(int x, int y) { return static_cast<uint16_t>(x << 8 | y); }

bool adjacent(uint16_t a, uint16_t b) {
  const int dx = std::abs((a >> 8) - (b >> 8)), dy = std::abs((a & 0xFF) - (b & 0xFF));
  return a != b && dx <= 1 && dy <= 1;
}

// A 10 x 10 block of landblocks with records at the map's corner (so the
// walk meets the edges) and a hole in the middle that it must step around.
std::vector<uint16_t> block_with_hole() {
  std::vector<uint16_t> out;
  for (int x = 0; x < 10; ++x) {
    for (int y = 0; y < 10; ++y) {
      if (!(x == 5 && y == 5)) out.push_back(lb(x, y));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionWalk, StepsToNeighboursWithRecordsVisitingNewOnesFirst) {
  const std::vector<uint16_t> landblocks = block_with_hole();
  const std::vector<uint16_t> path = session_walk(landblocks, lb(0, 0), 50, 7);
  ASSERT_EQ(path.size(), 50u);
  EXPECT_EQ(path.front(), lb(0, 0));
  for (size_t i = 1; i < path.size(); ++i) {
    EXPECT_TRUE(adjacent(path[i - 1], path[i])) << i;
    EXPECT_TRUE(std::binary_search(landblocks.begin(), landblocks.end(), path[i])) << i;
  }
  EXPECT_EQ(session_walk(landblocks, lb(0, 0), 50, 7), path);
  EXPECT_NE(session_walk(landblocks, lb(0, 0), 50, 8), path);
}

TEST(SessionWalk, GoesBackOverVisitedLandblocksAndStopsWhenStuck) {
  // A corridor of three: the walk must turn back at its ends.
  const std::vector<uint16_t> corridor = {lb(3, 3), lb(3, 4), lb(3, 5)};
  const std::vector<uint16_t> path = session_walk(corridor, lb(3, 3), 6, 1);
  ASSERT_EQ(path.size(), 6u);
  EXPECT_EQ(path[1], lb(3, 4));
  EXPECT_EQ(path[2], lb(3, 5));  // the new one before the one visited
  // No neighbour with records: the walk is the start alone.
  EXPECT_EQ(session_walk(std::vector<uint16_t>{lb(9, 9)}, lb(1, 1), 50, 1),
            std::vector<uint16_t>{lb(1, 1)});
}

}  // namespace
}  // namespace mosaicor
