#ifndef MOSAICOR_BENCH_SESSION_WALK_H_
#define MOSAICOR_BENCH_SESSION_WALK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mosaicor {

// The landblocks a simulated player crosses: `start` first, then up to
// `count - 1` steps, each to one of the eight neighbours (x and y each within
// one) that is in `landblocks` (ascending: the landblocks that have records).
// A neighbour not visited yet is preferred; the walk ends early only where no
// neighbour has records. The same seed gives the same walk.
std::vector<uint16_t> session_walk(std::span<const uint16_t> landblocks, uint16_t start,
                                   size_t count, uint64_t seed);

}  // namespace mosaicor

#endif  // MOSAICOR_BENCH_SESSION_WALK_H_
