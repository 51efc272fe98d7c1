#include "bench/session_walk.h"

#include <algorithm>
#include <random>

namespace mosaicor {

std::vector<uint16_t> session_walk(std::span<const uint16_t> landblocks, uint16_t start,
                                   size_t count, uint64_t seed) {
  auto has_records = [&landblocks](int x, int y) {
    if (x < 0 || x > 0xFF || y < 0 || y > 0xFF) return false;
    return std::binary_search(landblocks.begin(), landblocks.end(), static_cast<uint16_t>(x << 8 | y));
  };
  // mt19937_64's sequence is fixed by the standard, and the choice below
  // uses it directly (the distributions are not), so a seed walks the same
  // path with any library.
  std::mt19937_64 random(seed);
  std::vector<uint16_t> path;
  if (count == 0) return path;
  path.push_back(start);
  while (path.size() < count) {
    const int x = path.back() >> 8, y = path.back() & 0xFF;
    std::vector<uint16_t> fresh, visited;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        if ((dx == 0 && dy == 0) || !has_records(x + dx, y + dy)) continue;
        const auto next = static_cast<uint16_t>((x + dx) << 8 | (y + dy));
        (std::find(path.begin(), path.end(), next) == path.end() ? fresh : visited).push_back(next);
      }
    }
    const std::vector<uint16_t>& choices = fresh.empty() ? visited : fresh;
    if (choices.empty()) break;
    path.push_back(choices[random() % choices.size()]);
  }
  return path;
}

}  // namespace mosaicor
