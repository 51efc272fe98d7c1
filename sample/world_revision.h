#ifndef MOSAICOR_SAMPLE_WORLD_REVISION_H_
#define MOSAICOR_SAMPLE_WORLD_REVISION_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sample/sample_rng.h"

namespace mosaicor {

// A later revision of the world, as a content team's next build: in each
// step about 1 % of the records one container may change are edited,
// removed or added. Revision R is revision R - 1 with one more step, so
// consecutive revisions differ by about 1 % and revision 0 is the world as
// first made.

// What one container allows a revision to touch.
struct RevisionRules {
  // Which records may change or go, and serve as the pattern of a new one.
  // Records that the boot pack or the world's structure depends on stay.
  std::function<bool(uint32_t id)> may_revise;
  // A new record keeps the bits of its pattern's id under `kept_mask` and
  // draws the others in [low_min, low_max].
  uint32_t kept_mask = 0xFF000000;
  uint32_t low_min = 1;
  uint32_t low_max = 0x00FFFFFF;
};

// Parts in the thousandth of the revisable records, per step. Each is at
// least one record, so that even the tiniest world shows every kind.
inline constexpr uint32_t kEditedPerMille = 6;
inline constexpr uint32_t kRemovedPerMille = 2;
inline constexpr uint32_t kAddedPerMille = 2;

namespace revision_internal {

// The stream of step `step` for container `part`, apart from the streams
// the first revision's generators draw from.
inline SampleRng step_rng(uint64_t seed, uint32_t step, uint32_t part) {
  return SampleRng(seed, 0x5245560000000000ull | (uint64_t{step} << 8) | part);
}

inline size_t share(size_t n, uint32_t per_mille) {
  return n == 0 ? 0 : std::max<size_t>(1, n * per_mille / 1000);
}

// An edit: a few bytes past the record's leading id word take other values,
// so its length and framing stay and its digest changes.
template <typename Data>
void edit_bytes(Data& data, SampleRng& rng) {
  if (data.size() <= 4) {
    data.push_back(static_cast<uint8_t>(rng.u32()));
    return;
  }
  // In the record's second half, where the bulk data rather than its
  // header lies.
  const size_t start = 4 + (data.size() - 4) / 2;
  const size_t span = std::min<size_t>(8, data.size() - start);
  const size_t at = start + rng.below(static_cast<uint32_t>(data.size() - start - span + 1));
  for (size_t k = 0; k < span; ++k) data[at + k] ^= static_cast<uint8_t>(rng.between(1, 255));
}

inline std::array<uint8_t, 4> id_bytes(uint32_t id) {
  return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 24)};
}

// One step over `records` (with members `id` and `data`).
template <typename Record>
void revise_once(std::vector<Record>& records, const RevisionRules& rules, SampleRng& rng) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < records.size(); ++i) {
    if (rules.may_revise(records[i].id)) candidates.push_back(i);
  }
  const size_t edited = share(candidates.size(), kEditedPerMille);
  const size_t removed = share(candidates.size(), kRemovedPerMille);
  const size_t added = share(candidates.size(), kAddedPerMille);
  if (candidates.size() < edited + removed) return;
  // A partial shuffle picks the edited records, then the removed ones.
  for (size_t k = 0; k < edited + removed; ++k) {
    const size_t j = k + rng.below(static_cast<uint32_t>(candidates.size() - k));
    std::swap(candidates[k], candidates[j]);
  }

  std::unordered_set<uint32_t> ids;
  for (const Record& record : records) ids.insert(record.id);
  std::vector<Record> additions;
  for (size_t k = 0; k < added; ++k) {
    const Record& pattern = records[candidates[rng.below(static_cast<uint32_t>(candidates.size()))]];
    uint32_t id = 0;
    do {
      id = (pattern.id & rules.kept_mask) | rng.between(rules.low_min, rules.low_max);
    } while (!ids.insert(id).second);
    Record record = pattern;
    record.id = id;
    // Records that open with their own id keep doing so.
    const std::array<uint8_t, 4> pattern_id = id_bytes(pattern.id);
    if (record.data.size() >= 4 &&
        std::equal(pattern_id.begin(), pattern_id.end(), record.data.begin())) {
      const std::array<uint8_t, 4> new_id = id_bytes(id);
      std::copy(new_id.begin(), new_id.end(), record.data.begin());
    }
    edit_bytes(record.data, rng);
    additions.push_back(std::move(record));
  }

  for (size_t k = 0; k < edited; ++k) edit_bytes(records[candidates[k]].data, rng);
  std::vector<bool> gone(records.size(), false);
  for (size_t k = edited; k < edited + removed; ++k) gone[candidates[k]] = true;
  size_t kept = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) records[kept] = std::move(records[i]);
    ++kept;
  }
  records.resize(kept);
  for (Record& record : additions) records.push_back(std::move(record));
}

}  // namespace revision_internal

// Brings `records`, container `part` of the world `seed` as first made, to
// revision `revision`.
template <typename Record>
void revise_records(std::vector<Record>& records, const RevisionRules& rules, uint64_t seed,
                    uint32_t revision, uint32_t part) {
  for (uint32_t step = 1; step <= revision; ++step) {
    SampleRng rng = revision_internal::step_rng(seed, step, part);
    revision_internal::revise_once(records, rules, rng);
  }
}

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_WORLD_REVISION_H_
