#include "dat/keep_set_walk.h"

#include <array>

#include "dat/visual_chain.h"

namespace mosaicor {
namespace {

// Portal records every client needs whatever the spawn area; they are only
// kept, never walked.
constexpr std::array<uint32_t, 10> kPortalSeeds = {
    0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E, 0x0E000018,
    0x4D4F544B, 0x40000000, 0x06005EE5, 0x06005EE6, 0x14000000,
};

// Keys are kept before their record is looked at, so the first visit of a
// DID decides what it contributes and nothing is fetched twice.
class KeepSetVisitor {
 public:
  KeepSetVisitor(ResourceSource& source, KeepSet& keep)
      : source_(source), keep_(keep), portal_(known_namespace(kPortalLabel)) {}

  std::optional<Bytes> enter(uint32_t did) {
    const ResourceKey key{portal_, did};
    if (!keep_.insert(key).second) return std::nullopt;
    auto bytes = source_.get_file_by_key(key);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  void undecodable(uint32_t) {}

  // Palettes are kept but never fetched.
  void palette(uint32_t did) { keep_.insert(ResourceKey{portal_, did}); }

 private:
  ResourceSource& source_;
  KeepSet& keep_;
  ResourceNamespace portal_;
};

}  // namespace

std::vector<uint32_t> spawn_neighborhood_cells(uint32_t landblock) {
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<uint32_t> cells;
  cells.reserve(9);
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx;
      const int ny = y + dy;
      if (nx < 0 || nx > 255 || ny < 0 || ny > 255) continue;
      cells.push_back(static_cast<uint32_t>((nx << 8) | ny));
    }
  }
  return cells;
}

KeepSet compute_boot_keep_set(const AssetBundle& bundle, uint32_t landblock) {
  KeepSet keep;
  const ResourceNamespace portal = known_namespace(kPortalLabel);
  const ResourceNamespace cell = known_namespace(kCellLabel);
  for (uint32_t seed : kPortalSeeds) keep.insert(ResourceKey{portal, seed});

  const std::vector<uint32_t> cells = spawn_neighborhood_cells(landblock);
  for (uint32_t l : cells) {
    keep.insert(ResourceKey{cell, (l << 16) | 0xFFFFu});
    keep.insert(ResourceKey{cell, landblock_info_did(l)});
  }

  BundleSource source(bundle.entries);
  KeepSetVisitor visitor(source, keep);
  for (uint32_t l : cells) {
    auto it = bundle.entries.find(ResourceKey{cell, landblock_info_did(l)});
    if (it == bundle.entries.end()) continue;
    auto info = LandblockInfo::unpack(it->second);
    if (!info) continue;
    walk_landblock_models(visitor, *info);
  }
  return keep;
}

}  // namespace mosaicor
