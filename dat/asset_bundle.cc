/*
 * Keeps a bundle's resources as one vector of (key, bytes) pairs in key order, with the bytes held
 * in an arena that the entries own. Lookups binary-search the vector. insert_or_assign and overlay
 * keep it sorted with each key once, and the builder sorts and removes duplicates once, in finish.
 * BundleSource hands out copies of entries by key.
 */
#include "dat/asset_bundle.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace mosaicor {
namespace {

bool key_less(const BundleEntries::value_type& a, const BundleEntries::value_type& b) {
  return a.first < b.first;
}

}  // namespace

// Sizes are compared first so memcmp never reads past either range; two empty ranges are equal
// without touching their pointers, which may be null.
bool operator==(const ResourceBytes& a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

BundleEntries::const_iterator BundleEntries::find(const ResourceKey& key) const {
  const auto it = std::lower_bound(
      sorted_.begin(), sorted_.end(), key,
      [](const value_type& entry, const ResourceKey& k) { return entry.first < k; });
  return it != sorted_.end() && it->first == key ? it : sorted_.end();
}

const ResourceBytes& BundleEntries::at(const ResourceKey& key) const {
  const auto it = find(key);
  if (it == end()) {
    throw std::out_of_range(
        fmt::format("no bundle entry {}:0x{:08X}", key.label(), key.file_id));
  }
  return it->second;
}

void BundleEntries::insert_or_assign(const ResourceKey& key, std::span<const uint8_t> bytes) {
  // The bytes are copied into the entries' own arena before the entry is made, so the caller's
  // span need not outlive the call.
  const std::span<uint8_t> copy = memory_.allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
  value_type entry(key, ResourceBytes(copy));
  const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), entry, key_less);
  if (at != sorted_.end() && at->first == key) {
    at->second = entry.second;
  } else {
    sorted_.insert(at, entry);
  }
}

// A linear merge: lower entries before each upper key pass through, a lower entry with that same
// key is dropped, then the upper entry goes in. Lower keys {1,3,5} and upper {3,4} give {1, 3 from
// upper, 4, 5}.
void BundleEntries::overlay(BundleEntries&& upper) {
  std::vector<value_type> merged;
  merged.reserve(sorted_.size() + upper.sorted_.size());
  auto lower = sorted_.begin();
  for (const value_type& entry : upper.sorted_) {
    while (lower != sorted_.end() && lower->first < entry.first) merged.push_back(*lower++);
    if (lower != sorted_.end() && lower->first == entry.first) ++lower;
    merged.push_back(entry);
  }
  merged.insert(merged.end(), lower, sorted_.end());
  sorted_ = std::move(merged);
  // The merged entries point into upper's memory, so that memory is adopted here.
  memory_.adopt(std::move(upper.memory_));
  upper.sorted_.clear();
}

BundleEntries BundleEntriesBuilder::finish() && {
  BundleEntries entries;
  entries.memory_ = std::move(memory_);
  // Inputs read in key order need no sort; otherwise a stable one keeps the
  // later of two equal keys after the earlier, and that one wins.
  const bool strictly_ordered =
      std::adjacent_find(added_.begin(), added_.end(), [](const auto& a, const auto& b) {
        // A pair that is not strictly increasing means the inputs are out of order or hold a
        // repeated key.
        return !(a.first < b.first);
      }) == added_.end();
  if (!strictly_ordered) {
    std::stable_sort(added_.begin(), added_.end(), key_less);
    // Compacts in place: each run of equal keys collapses onto one slot, overwritten by each later
    // member. Keys added as A1, B, A2 leave A2 then B.
    size_t kept = 0;
    for (size_t i = 0; i < added_.size(); ++i) {
      if (kept > 0 && added_[kept - 1].first == added_[i].first) {
        added_[kept - 1] = added_[i];
      } else {
        added_[kept++] = added_[i];
      }
    }
    added_.erase(added_.begin() + static_cast<std::ptrdiff_t>(kept), added_.end());
  }
  entries.sorted_ = std::move(added_);
  return entries;
}

DatResult<Bytes> BundleSource::get_file_by_key(const ResourceKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    return std::unexpected(
        DatError::other(fmt::format("BundleSource: missing {}:0x{:08X}", key.label(), key.file_id)));
  }
  // A fresh copy, so the caller's Bytes does not depend on the bundle's memory.
  return Bytes(it->second.begin(), it->second.end());
}

}  // namespace mosaicor
