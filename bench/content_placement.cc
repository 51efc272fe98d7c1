/*
 * Simulates where a release's entries would sit in packs under different content orders, and what
 * a client walking across landblocks would then fetch. content_order builds an order of entry
 * positions: the boot set first, then each landblock's needs, sorted by ring distance from the
 * boot landblock or along a Hilbert curve, optionally with shared content moved after.
 * place_in_order lays each distinct content out once in that order through VirtualPacks.
 * place_after first keeps previous packs that are still at least half live and places only the
 * rest. walk_steps turns a path into per-step new positions, and fetch_walk counts the requests
 * and bytes after merging ranges.
 */
#include "bench/content_placement.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "client/pack_reader.h"

namespace mosaicor {
namespace {

constexpr uint32_t kUnplaced = UINT32_MAX;

// Builds packs the way the bake's PackBuilder does: an entry is appended,
// and the pack is closed once it reaches the target size.
class VirtualPacks {
 public:
  VirtualPacks(Placement& out, uint64_t pack_size) : out_(out), pack_size_(pack_size) {}

  // The location is taken before size_ grows. Its pack number is the count of packs already
  // closed, which is the open pack's number, and its offset is where the entry starts; with header
  // H, entries of 10 and 20 land at H and H + 10.
  SimLocation add(const SimEntry& entry) {
    const SimLocation at{static_cast<uint32_t>(out_.pack_sizes.size()), size_, entry.stored_length};
    size_ += entry.stored_length;
    name_.insert(name_.end(), entry.digest.begin(), entry.digest.end());
    ++count_;
    // A pack closes once it reaches or passes the target, so it can exceed pack_size by up to one
    // entry, and an entry larger than pack_size gets a pack to itself.
    if (size_ >= pack_size_) close();
    return at;
  }

  void close() {
    if (count_ == 0) return;
    // The recorded size is the header and data already counted in size_, plus one index entry per
    // entry and the footer.
    out_.pack_sizes.push_back(size_ + kPackIndexEntrySize * count_ + kPackFooterSize);
    const Sha256Digest digest = sha256(name_);
    DigestPrefix name;
    std::memcpy(name.data(), digest.data(), name.size());
    out_.pack_names.push_back(name);
    ++out_.packs_new;
    size_ = kPackHeaderSize;
    count_ = 0;
    name_.clear();
  }

 private:
  Placement& out_;
  uint64_t pack_size_;
  uint64_t size_ = kPackHeaderSize;
  uint64_t count_ = 0;
  std::vector<uint8_t> name_;  // what the stand-in name digests
};

// Places what `located` does not hold yet, in `order`, into new packs.
void place_rest(const SimRelease& release, std::span<const uint32_t> order, uint64_t pack_size,
                std::vector<SimLocation>& located, std::vector<bool>& done, Placement& out) {
  {
    VirtualPacks packs(out, pack_size);
    for (uint32_t position : order) {
      const uint32_t c = release.content[position];
      // `done` is indexed by content, so positions sharing a content are placed once, at the first
      // of them in `order`; contents already placed by place_after are skipped too.
      if (done[c]) continue;
      done[c] = true;
      located[c] = packs.add(release.entries[position]);
    }
    // Closes the last, partly filled pack; if it holds no entries, close does nothing.
    packs.close();
  }
  out.at.resize(release.entries.size());
  for (size_t i = 0; i < release.entries.size(); ++i) {
    if (!done[release.content[i]]) std::abort();  // an order must cover every entry
    // Every position of a content gets the same location.
    out.at[i] = located[release.content[i]];
  }
}

// Chebyshev distance, with the high byte as x and the low byte as y: 0xA9B4 against 0xABB0 gives
// dx 2 and dy 4, so ring 4.
int ring_of(uint16_t landblock, uint16_t centre) {
  const int dx = std::abs((landblock >> 8) - (centre >> 8));
  const int dy = std::abs((landblock & 0xFF) - (centre & 0xFF));
  return std::max(dx, dy);
}

// The distance along a Hilbert curve over the 256 x 256 map.
uint32_t hilbert_index(uint16_t landblock) {
  // Each level adds s squared times the quadrant's code, (3 * rx) ^ ry, then flips and swaps so
  // the lower bits are read in that sub-square's orientation. For 0x0100 (x 1, y 0), seven swaps
  // leave x 0 and y 1, so d is 1; 0x0001 gives 3.
  uint32_t x = landblock >> 8, y = landblock & 0xFF, d = 0;
  for (uint32_t s = 128; s > 0; s /= 2) {
    const uint32_t rx = (x & s) > 0, ry = (y & s) > 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - (x & (s - 1));
        y = s - 1 - (y & (s - 1));
      }
      std::swap(x, y);
    }
  }
  return d;
}

std::vector<size_t> landblock_sequence(const SimRelease& release, bool hilbert) {
  std::vector<size_t> sequence(release.landblocks.size());
  for (size_t i = 0; i < sequence.size(); ++i) sequence[i] = i;
  const auto centre = static_cast<uint16_t>(release.boot_landblock & 0xFFFF);
  // stable_sort keeps release order among landblocks with equal ring or Hilbert index.
  std::stable_sort(sequence.begin(), sequence.end(), [&](size_t a, size_t b) {
    const uint16_t la = release.landblocks[a], lb = release.landblocks[b];
    return hilbert ? hilbert_index(la) < hilbert_index(lb) : ring_of(la, centre) < ring_of(lb, centre);
  });
  return sequence;
}

}  // namespace

Placement as_baked(const SimRelease& release) {
  Placement out;
  for (const PublishedFile& pack : release.manifest.packs) {
    out.pack_sizes.push_back(pack.size);
    DigestPrefix name{};
    // Parses two hex digits per byte of the prefix from the start of the manifest's sha256 string.
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(std::stoi(pack.sha256.substr(2 * i, 2), nullptr, 16));
    out.pack_names.push_back(name);
  }
  for (const SimEntry& e : release.entries) out.at.push_back(SimLocation{e.pack, e.offset, e.stored_length});
  return out;
}

Placement place_in_order(const SimRelease& release, std::span<const uint32_t> order, uint64_t pack_size) {
  Placement out;
  std::vector<SimLocation> located(release.contents);
  std::vector<bool> done(release.contents, false);
  place_rest(release, order, pack_size, located, done, out);
  return out;
}

Placement place_after(const SimRelease& next, std::span<const uint32_t> order, uint64_t pack_size,
                      const SimRelease& previous, const Placement& previous_placement) {
  // Maps each digest in the next release to its content index; for a repeated digest, emplace
  // keeps the first.
  std::unordered_map<DigestPrefix, uint32_t, DigestPrefixHash> next_content;
  for (size_t i = 0; i < next.entries.size(); ++i) next_content.emplace(next.entries[i].digest, next.content[i]);
  // Each previous pack's entries, once per content.
  const size_t pack_count = previous_placement.pack_sizes.size();
  std::vector<std::vector<uint32_t>> in_pack(pack_count);
  std::vector<bool> seen(previous.contents, false);
  for (size_t i = 0; i < previous.entries.size(); ++i) {
    if (seen[previous.content[i]]) continue;
    seen[previous.content[i]] = true;
    // Groups the first entry of each previous content under the pack it was placed in.
    in_pack[previous_placement.at[i].pack].push_back(static_cast<uint32_t>(i));
  }
  Placement out;
  std::vector<SimLocation> located(next.contents);
  std::vector<bool> done(next.contents, false);
  for (size_t p = 0; p < pack_count; ++p) {
    uint64_t live = 0;
    for (uint32_t i : in_pack[p]) {
      if (next_content.contains(previous.entries[i].digest)) live += previous.entries[i].stored_length;
    }
    // A previous pack is kept only if the next release still uses at least half its bytes: for a
    // 1000-byte pack, 500 live bytes keep it and 499 drop it. Kept packs are renumbered in order
    // and keep their old size and name.
    if (live == 0 || 2 * live < previous_placement.pack_sizes[p]) continue;
    const auto number = static_cast<uint32_t>(out.pack_sizes.size());
    out.pack_sizes.push_back(previous_placement.pack_sizes[p]);
    out.pack_names.push_back(previous_placement.pack_names[p]);
    for (uint32_t i : in_pack[p]) {
      auto it = next_content.find(previous.entries[i].digest);
      // A content already placed in an earlier kept pack stays there.
      if (it == next_content.end() || done[it->second]) continue;
      done[it->second] = true;
      const SimLocation& was = previous_placement.at[i];
      located[it->second] = SimLocation{number, was.offset, was.stored_length};
    }
  }
  // New packs are numbered after the kept ones, because VirtualPacks numbers from
  // out.pack_sizes.size(); packs_new counts only them.
  place_rest(next, order, pack_size, located, done, out);
  return out;
}

std::string order_name(ContentOrder order) {
  switch (order) {
    case ContentOrder::kRings: return "rings, first use (the bake's)";
    case ContentOrder::kSharedByRings: return "rings, shared content in a region of its own";
    case ContentOrder::kHilbert: return "Hilbert curve, first use";
    case ContentOrder::kSharedByHilbert: return "Hilbert curve, shared content in a region of its own";
  }
  return "?";
}

std::vector<uint32_t> content_order(const SimRelease& release, ContentOrder order) {
  const bool hilbert = order == ContentOrder::kHilbert || order == ContentOrder::kSharedByHilbert;
  const bool shared_apart = order == ContentOrder::kSharedByRings || order == ContentOrder::kSharedByHilbert;
  std::vector<uint32_t> out(release.boot_keep.begin(), release.boot_keep.end());
  const std::vector<size_t> sequence = landblock_sequence(release, hilbert);
  // How many landblocks need each content.
  std::vector<uint32_t> users(release.contents, 0);
  // `users` counts every occurrence in the need lists, so a content listed twice for one landblock
  // also counts as shared. Without shared_apart all counts stay 0, and every position stays in
  // landblock order.
  if (shared_apart) {
    for (const std::vector<uint32_t>& needs : release.needs) {
      for (uint32_t p : needs) ++users[release.content[p]];
    }
  }
  std::vector<uint32_t> shared;
  for (size_t i : sequence) {
    for (uint32_t p : release.needs[i]) {
      (users[release.content[p]] > 1 ? shared : out).push_back(p);
    }
  }
  out.insert(out.end(), shared.begin(), shared.end());
  // Appending every position makes the order cover each entry, so place_rest never aborts;
  // positions already placed are skipped there.
  for (uint32_t i = 0; i < release.entries.size(); ++i) out.push_back(i);
  return out;
}

WalkSteps walk_steps(const SimRelease& release, std::span<const uint16_t> path) {
  WalkSteps steps;
  std::vector<bool> seen(release.entries.size(), false);
  for (uint16_t landblock : path) {
    std::vector<uint32_t>& step = steps.emplace_back();
    // `seen` is by position, so a landblock visited again yields an empty step.
    for (uint32_t p : release.needs_of(landblock)) {
      if (seen[p]) continue;
      seen[p] = true;
      step.push_back(p);
    }
  }
  return steps;
}

ContentFetch fetch_walk(const SimRelease& release, const Placement& placement, const WalkSteps& steps,
                        uint64_t gap, const std::unordered_set<DigestPrefix, DigestPrefixHash>* cached) {
  ContentFetch out;
  std::set<std::pair<uint32_t, uint64_t>> fetched;
  std::vector<PackedCatalogEntry> entries;
  for (const std::vector<uint32_t>& step : steps) {
    entries.clear();
    for (uint32_t p : step) {
      const SimEntry& e = release.entries[p];
      const SimLocation& at = placement.at[p];
      // Cached digests are not fetched. A location already fetched, such as another position with
      // the same content, is not counted again.
      if (cached != nullptr && cached->contains(e.digest)) continue;
      if (!fetched.emplace(at.pack, at.offset).second) continue;
      entries.push_back(PackedCatalogEntry{e.key.file_id, e.digest, e.size, at.pack, at.offset,
                                           at.stored_length, e.codec});
      out.needed += at.stored_length;
      out.fetched.insert(e.digest);
    }
    // Ranges are merged within one step only. out.bytes counts the merged ranges' lengths, while
    // out.needed counts only the entries' own stored lengths.
    for (const MergedRange& range : merge_ranges(entries, gap)) {
      ++out.requests;
      out.bytes += range.length;
    }
  }
  return out;
}

}  // namespace mosaicor
