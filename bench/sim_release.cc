/*
 * Builds the in-memory view of one baked schema 3 release that a layout simulation works on, from
 * the tree's manifest and catalogs and the DATs it was baked from. load_sim_release joins the
 * catalogs to the bundle one key at a time, so a position in `entries` is also that key's position
 * in the bundle. Model closures and the boot keep set are computed on the bundle, and this shared
 * numbering is what lets them be stored as positions into `entries`. The lookups binary-search
 * `entries`, so they rely on the key order the join copies from the bundle.
 */
#include "bench/sim_release.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bake/input_bundle.h"
#include "bake/pack_order.h"
#include "dat/visual_chain.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "dat/keep_set_walk.h"
#include "manifest/catalog_v2.h"

namespace mosaicor {
namespace {

std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

ToolResult<std::string> read_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(ToolError::io("read", path, text.error()));
  return std::move(*text);
}

}  // namespace

// Binary search over the ascending `landblocks`; the index found also selects the matching list in
// the parallel `needs`. The static empty list gives a missing landblock a reference that outlives
// the call.
const std::vector<uint32_t>& SimRelease::needs_of(uint16_t landblock) const {
  static const std::vector<uint32_t> kNone;
  auto it = std::lower_bound(landblocks.begin(), landblocks.end(), landblock);
  if (it == landblocks.end() || *it != landblock) return kNone;
  return needs[static_cast<size_t>(it - landblocks.begin())];
}

// Returns entries.size() when every key sorts before `key`. Searching with file_id landblock << 16
// reaches a landblock's first cell record even when no record has exactly that id.
size_t SimRelease::first_at_or_after(const ResourceKey& key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const SimEntry& e, const ResourceKey& k) { return e.key < k; });
  return static_cast<size_t>(it - entries.begin());
}

int64_t SimRelease::position_of(const ResourceKey& key) const {
  const size_t at = first_at_or_after(key);
  return at < entries.size() && entries[at].key == key ? static_cast<int64_t>(at) : -1;
}

ToolResult<SimRelease> load_sim_release(const SimReleaseSource& source) {
  SimRelease release;
  release.boot_landblock = source.boot_landblock;
  MOSAICOR_ASSIGN_OR_RETURN(const std::string manifest_text, read_file(source.manifest));
  MOSAICOR_ASSIGN_OR_RETURN(release.manifest, parse_manifest_v3(manifest_text),
                            [&source](const std::string& error) {
                              return ToolError::validation(fmt::format("{}: {}", source.manifest, error));
                            });

  MosaicorOptions inputs;
  inputs.eor_portal = source.eor_portal;
  inputs.eor_cell = source.eor_cell;
  inputs.eor_local = source.eor_local;
  MOSAICOR_ASSIGN_OR_RETURN(const AssetBundle bundle, read_input_bundle(inputs));

  // The catalogs, in label order, list the bundle's keys in its own order.
  release.entries.reserve(bundle.entries.size());
  auto key_at = bundle.entries.begin();
  // Each catalog entry must be the bundle's next key, so a skipped, extra or reordered key fails
  // at once instead of shifting every later position.
  for (const NamespaceListing& listing : release.manifest.namespaces) {
    const std::string path = source.tree + "/" + listing.catalog.url;
    MOSAICOR_ASSIGN_OR_RETURN(const std::string file, read_file(path));
    MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalog catalog, decode_packed_catalog(as_span(file)),
                              [&path](const std::string& error) {
                                return ToolError::validation(fmt::format("{}: {}", path, error));
                              });
    for (const PackedCatalogEntry& e : catalog.entries) {
      if (key_at == bundle.entries.end() || key_at->first.label() != listing.label ||
          key_at->first.file_id != e.file_id) {
        return std::unexpected(ToolError::validation(
            fmt::format("{}:0x{:08X} of {} is not the bundle's next key", listing.label, e.file_id, path)));
      }
      release.entries.push_back(SimEntry{key_at->first, e.digest, static_cast<uint32_t>(e.size),
                                         static_cast<uint32_t>(e.stored_length), e.codec, e.pack, e.offset});
      ++key_at;
    }
  }
  if (key_at != bundle.entries.end()) {
    return std::unexpected(ToolError::validation("the catalogs list fewer resources than the bundle holds"));
  }

  std::unordered_map<DigestPrefix, uint32_t, DigestPrefixHash> numbers;
  release.content.reserve(release.entries.size());
  for (const SimEntry& e : release.entries) {
    // try_emplace keeps the first number a digest got, and the number offered is the map's size
    // before insertion, so digests A, B, A are numbered 0, 1, 0 and `contents` becomes 2.
    release.content.push_back(numbers.try_emplace(e.digest, static_cast<uint32_t>(numbers.size())).first->second);
  }
  release.contents = static_cast<uint32_t>(numbers.size());

  // What the session benchmark's LandblockClosure gives, kept per model.
  const ResourceNamespace cell = known_namespace(kCellLabel);
  for (const SimEntry& e : release.entries) {
    if (e.key.ns != cell) continue;
    const auto landblock = static_cast<uint16_t>(e.key.file_id >> 16);
    // Cell file_ids carry the landblock in their top 16 bits and entries are in key order, so a
    // landblock's records are contiguous. Comparing with the last value pushed therefore keeps the
    // list ascending and without repeats.
    if (release.landblocks.empty() || release.landblocks.back() != landblock) {
      release.landblocks.push_back(landblock);
    }
  }
  release.needs.resize(release.landblocks.size());
  release.models.resize(release.landblocks.size());
  // `taken` removes duplicates within one landblock's needs. It is cleared again after each
  // landblock, so a resource shared by two landblocks appears in both lists.
  std::vector<bool> taken(release.entries.size(), false);
  for (size_t i = 0; i < release.landblocks.size(); ++i) {
    const uint16_t landblock = release.landblocks[i];
    std::vector<uint32_t>& needs = release.needs[i];
    auto take = [&](uint32_t p) {
      if (taken[p]) return;
      taken[p] = true;
      needs.push_back(p);
    };
    for (size_t p = release.first_at_or_after(ResourceKey{cell, uint32_t{landblock} << 16});
         p < release.entries.size() && release.entries[p].key.ns == cell &&
         (release.entries[p].key.file_id >> 16) == landblock;
         ++p) {
      take(static_cast<uint32_t>(p));
    }
    auto info_entry = bundle.entries.find(ResourceKey{cell, landblock_info_did(landblock)});
    if (info_entry != bundle.entries.end()) {
      // A landblock whose info record is missing or does not unpack gets only its cell records.
      if (auto info = LandblockInfo::unpack(info_entry->second)) {
        std::vector<uint32_t> placed;
        for (const Stab& object : info->objects) placed.push_back(object.id);
        for (const BuildInfo& building : info->buildings) placed.push_back(building.model_id);
        for (uint32_t model : placed) {
          // Each model's closure is computed once and reused by every landblock that places it.
          auto [found, inserted] = release.closure.try_emplace(model);
          if (inserted) {
            for (size_t p : model_closure(bundle.entries, model)) found->second.push_back(static_cast<uint32_t>(p));
          }
          for (uint32_t p : found->second) take(p);
          if (std::find(release.models[i].begin(), release.models[i].end(), model) == release.models[i].end()) {
            release.models[i].push_back(model);
          }
        }
      }
    }
    for (uint32_t p : needs) taken[p] = false;
  }
  const KeepSet keep = compute_boot_keep_set(bundle, source.boot_landblock);
  // Keys are tested in bundle order, so boot_keep comes out ascending and, through the join, as
  // positions in `entries`.
  for (size_t i = 0; i < bundle.entries.size(); ++i) {
    if (keep.contains((bundle.entries.begin() + static_cast<std::ptrdiff_t>(i))->first)) {
      release.boot_keep.push_back(static_cast<uint32_t>(i));
    }
  }
  return release;
}

}  // namespace mosaicor
