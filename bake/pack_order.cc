/*
 * Orders a bundle's entries for packing so that a client spawning at a boot landblock finds what
 * it needs early, and gathers the entries one landblock or model needs. model_closure walks a
 * model's visual chain with ClosureVisitor, which records the position of each portal record it
 * meets. LandblockClosure lists the landblocks that have cell records when it is built; append
 * then yields a landblock's cell records plus the closure of each model it places, with each
 * model's closure computed once and kept in Models. player_order places the keep set, then the
 * landblocks ring by ring, then the rest, skipping positions already placed.
 */
#include "bake/pack_order.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <unordered_map>

#include "dat/keep_set_walk.h"
#include "dat/visual_chain.h"

namespace mosaicor {
namespace {

// Collects the portal records a model's visual chain reaches, each once.
class ClosureVisitor {
 public:
  ClosureVisitor(const BundleEntries& entries, ResourceNamespace portal, std::vector<size_t>& out)
      : entries_(entries), portal_(portal), out_(out) {}

  // A view of the bundle's bytes: a copy of each record walked, textures
  // of a MiB and more among them, cost most of the bake's page faults.
  std::optional<std::span<const uint8_t>> enter(uint32_t did) {
    // A DID is noted in seen_ before the lookup, so one already entered, or one the bundle lacks,
    // is looked up only once and yields no bytes.
    if (std::find(seen_.begin(), seen_.end(), did) != seen_.end()) return std::nullopt;
    seen_.push_back(did);
    auto it = entries_.find(ResourceKey{portal_, did});
    if (it == entries_.end()) return std::nullopt;
    out_.push_back(static_cast<size_t>(it - entries_.begin()));
    return std::span<const uint8_t>(it->second);
  }

  void undecodable(uint32_t) {}

  // A palette's position is added without going through seen_, so it can appear more than once in
  // the closure.
  void palette(uint32_t did) {
    auto it = entries_.find(ResourceKey{portal_, did});
    if (it != entries_.end()) out_.push_back(static_cast<size_t>(it - entries_.begin()));
  }

 private:
  const BundleEntries& entries_;
  ResourceNamespace portal_;
  std::vector<size_t>& out_;
  std::vector<uint32_t> seen_;
};

// This needs entries sorted by key; it returns the first entry whose key is not below `key`.
BundleEntries::const_iterator first_at_or_after(const BundleEntries& entries, const ResourceKey& key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& entry, const ResourceKey& k) { return entry.first < k; });
}

// The high byte is x and the low byte is y. For example, landblock 0x1234 with centre 0x1030 gives
// dx 2 and dy 4, so ring 4.
int ring_of(uint16_t landblock, uint16_t centre) {
  const int dx = std::abs((landblock >> 8) - (centre >> 8));
  const int dy = std::abs((landblock & 0xFF) - (centre & 0xFF));
  return std::max(dx, dy);
}

}  // namespace

std::vector<size_t> model_closure(const BundleEntries& entries, uint32_t did) {
  std::vector<size_t> closure;
  ClosureVisitor visitor(entries, known_namespace(kPortalLabel), closure);
  walk_model(visitor, did, 0);
  return closure;
}

// The closure of each model, computed the first time a landblock places it.
struct LandblockClosure::Models {
  std::unordered_map<uint32_t, std::vector<size_t>> closure;
};

LandblockClosure::LandblockClosure(const AssetBundle& bundle)
    : bundle_(bundle), models_(std::make_unique<Models>()) {
  const ResourceNamespace cell = known_namespace(kCellLabel);
  // Cell entries are sorted by file_id, so each landblock's records form one run. Pushing only
  // when the top 16 bits change therefore yields each landblock once, in ascending order.
  for (auto it = first_at_or_after(bundle.entries, ResourceKey{cell, 0});
       it != bundle.entries.end() && it->first.ns == cell; ++it) {
    const auto landblock = static_cast<uint16_t>(it->first.file_id >> 16);
    if (landblocks_.empty() || landblocks_.back() != landblock) landblocks_.push_back(landblock);
  }
}

LandblockClosure::~LandblockClosure() = default;

void LandblockClosure::append(uint16_t landblock, std::vector<size_t>& out) {
  const BundleEntries& entries = bundle_.entries;
  const ResourceNamespace cell = known_namespace(kCellLabel);
  // For landblock 0xA9B4, the scan starts at file_id 0xA9B40000 and stops at the first id whose
  // top 16 bits differ.
  const ResourceKey first{cell, static_cast<uint32_t>(landblock) << 16};
  for (auto it = first_at_or_after(entries, first); it != entries.end() && it->first.ns == cell && (it->first.file_id >> 16) == landblock; ++it) {
    out.push_back(static_cast<size_t>(it - entries.begin()));
  }
  auto info_entry = entries.find(ResourceKey{cell, landblock_info_did(landblock)});
  // If the info record is missing or fails to unpack, only the landblock's cell records are
  // appended.
  if (info_entry == entries.end()) return;
  auto info = LandblockInfo::unpack(info_entry->second);
  if (!info) return;
  auto add_model = [&](uint32_t did) {
    const std::vector<size_t>& closure = model(did);
    out.insert(out.end(), closure.begin(), closure.end());
  };
  for (const Stab& object : info->objects) add_model(object.id);
  for (const BuildInfo& building : info->buildings) add_model(building.model_id);
}

const std::vector<size_t>& LandblockClosure::model(uint32_t did) {
  // try_emplace inserts an empty vector on the first call. unordered_map keeps references to its
  // elements valid when it rehashes, so callers can hold the returned reference while other models
  // are added.
  auto [found, inserted] = models_->closure.try_emplace(did);
  if (inserted) found->second = model_closure(bundle_.entries, did);
  return found->second;
}

std::vector<size_t> player_order(const AssetBundle& bundle, uint32_t boot_landblock) {
  LandblockClosure closures(bundle);
  return player_order(bundle, boot_landblock, closures);
}

std::vector<size_t> player_order(const AssetBundle& bundle, uint32_t boot_landblock,
                                 LandblockClosure& closures) {
  const BundleEntries& entries = bundle.entries;
  std::vector<bool> placed(entries.size(), false);
  std::vector<size_t> order;
  order.reserve(entries.size());
  auto place = [&](size_t position) {
    if (placed[position]) return;
    placed[position] = true;
    order.push_back(position);
  };

  const KeepSet keep = compute_boot_keep_set(bundle, boot_landblock);
  // Because i ascends, the keep set is placed in key order.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (keep.contains((entries.begin() + static_cast<std::ptrdiff_t>(i))->first)) place(i);
  }

  std::vector<uint16_t> landblocks = closures.landblocks();
  // Only the low 16 bits of boot_landblock serve as the centre.
  const auto centre = static_cast<uint16_t>(boot_landblock & 0xFFFF);
  // A stable sort keeps the ascending order within each ring, and since x is the high byte, that
  // order is (x, y) order.
  std::stable_sort(landblocks.begin(), landblocks.end(), [centre](uint16_t a, uint16_t b) {
    return ring_of(a, centre) < ring_of(b, centre);
  });
  std::vector<size_t> needed;
  for (uint16_t landblock : landblocks) {
    needed.clear();
    closures.append(landblock, needed);
    for (size_t position : needed) place(position);
  }

  // This last pass places everything not yet placed, in key order, so every position appears
  // exactly once.
  for (size_t i = 0; i < entries.size(); ++i) place(i);
  return order;
}

}  // namespace mosaicor
