#ifndef MOSAICOR_BENCH_CONTENT_PLACEMENT_H_
#define MOSAICOR_BENCH_CONTENT_PLACEMENT_H_

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/sim_release.h"

namespace mosaicor {

// Where one entry's stored bytes lie.
struct SimLocation {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t stored_length = 0;
};

// Every entry of a release placed into packs, the way a bake would place
// them, without writing anything: the stored lengths are the bake's own.
struct Placement {
  std::vector<SimLocation> at;           // per entry position
  std::vector<uint64_t> pack_sizes;      // whole files, header and index included
  std::vector<DigestPrefix> pack_names;  // stand-ins for the files' digests
  size_t packs_new = 0;                  // the packs at the end that a re-bake adds
  // Per pack, the release that wrote it, counted from the first one
  // simulated (0); empty: all 0.
  std::vector<uint32_t> generation;
};

// The placement the bake wrote.
Placement as_baked(const SimRelease& release);

// Packs the entries at `order` (positions; a digest met again is skipped;
// every position must appear) into packs closed at `pack_size` bytes.
Placement place_in_order(const SimRelease& release, std::span<const uint32_t> order,
                         uint64_t pack_size);

// A re-bake of `next` over `previous`: the previous packs that `next` still
// uses for at least half of their bytes stay, the rest of `next` goes into
// new packs in `order`.
Placement place_after(const SimRelease& next, std::span<const uint32_t> order, uint64_t pack_size,
                      const SimRelease& previous, const Placement& previous_placement);

// Orders of content, as positions; each covers every entry.
enum class ContentOrder {
  kRings,           // the bake's: boot keep set, landblocks in rings from the boot
                    // landblock, each resource where first needed, then the rest
  kSharedByRings,   // as kRings, but what several landblocks need goes to a region
                    // of its own (ordered by first use in ring order) after them
  kHilbert,         // landblocks along a Hilbert curve over the map, first use
  kSharedByHilbert, // Hilbert curve, with shared content in a region of its own
};
std::string order_name(ContentOrder order);
std::vector<uint32_t> content_order(const SimRelease& release, ContentOrder order);

// The walk of a session: per step, the positions it needs that no earlier
// step needed.
using WalkSteps = std::vector<std::vector<uint32_t>>;
WalkSteps walk_steps(const SimRelease& release, std::span<const uint16_t> path);

// What the content requests of a session cost: merged single-range
// requests as the client sends them (client/pack_reader.h).
struct ContentFetch {
  uint64_t requests = 0;
  uint64_t bytes = 0;   // transferred
  uint64_t needed = 0;  // stored bytes of the entries wanted
  std::unordered_set<DigestPrefix, DigestPrefixHash> fetched;  // what a cache then holds
};
ContentFetch fetch_walk(const SimRelease& release, const Placement& placement, const WalkSteps& steps,
                        uint64_t gap,
                        const std::unordered_set<DigestPrefix, DigestPrefixHash>* cached = nullptr);

}  // namespace mosaicor

#endif  // MOSAICOR_BENCH_CONTENT_PLACEMENT_H_
