/*
 * Reuses the previous release's index when building a new one. PreviousPacks maps each pack the
 * old manifest lists to its position, and reads a pack whole and checks it the first time a page
 * inside it is asked for. keep_unchanged_index decides whether the old head still describes the
 * new resources, and returns nothing at the first mismatch or read failure. load_previous_index
 * decodes every id page and each closure page they name, for partial reuse. write_index then
 * publishes the kept and new packs, the head and any delta into the manifest. add_placed_models
 * collects the models each landblock places, with one sorted closure per model.
 */
#include "bake/index_tree.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bake/content_files.h"
#include "bake/pack_order.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "dat/visual_chain.h"
#include "manifest/layout.h"

namespace mosaicor {
namespace {

// A byte view of the string's storage, without a copy, valid while the string lives.
std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The packs of the previous release, each read once, whole, when a page
// in it is first asked for.
class PreviousPacks {
 public:
  // Packs whose SHA-256 does not parse as a digest prefix are left out, so a page naming them
  // fails with "does not list".
  PreviousPacks(const OutputTree& tree, const ManifestV3& manifest) : tree_(tree), manifest_(manifest) {
    for (size_t i = 0; i < manifest.packs.size(); ++i) {
      if (auto name = parse_digest_prefix(manifest.packs[i].sha256)) positions_.emplace(*name, i);
    }
  }

  // The page `ref` names in the pack `pack_name`, unpacked and checked
  // against its digest.
  std::expected<PreviousPage, std::string> page(const DigestPrefix& pack_name, const PageRef& ref) {
    auto position = positions_.find(pack_name);
    if (position == positions_.end()) {
      return std::unexpected(fmt::format("a page lies in pack {}, which the manifest does not list",
                                         hex_encode_16(pack_name)));
    }
    MOSAICOR_ASSIGN_OR_RETURN(const Loaded* pack, load(position->second));
    // Finds the entry whose offset is the page's; a page is accepted only if both offset and
    // digest match exactly.
    auto entry = std::lower_bound(pack->entries.begin(), pack->entries.end(), ref.place.offset,
                                  [](const PackEntry& e, uint64_t offset) { return e.offset < offset; });
    if (entry == pack->entries.end() || entry->offset != ref.place.offset || entry->digest != ref.digest) {
      return std::unexpected(fmt::format("{} has no page {} at offset {}", pack->path,
                                         hex_encode_16(ref.digest), ref.place.offset));
    }
    // The entry is unpacked from its stored bytes, the slice of the pack at its offset with its
    // stored length.
    MOSAICOR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                              unpack_entry(*entry, as_span(pack->file).subspan(entry->offset, entry->stored_length)),
                              [&](const std::string& e) { return fmt::format("{}: {}", pack->path, e); });
    PreviousPage page;
    page.bytes = std::move(bytes);
    // The page records the manifest position of its pack as well as the pack's digest name.
    page.pack = position->second;
    page.pack_name = pack_name;
    page.place = PackPlace{0, entry->offset, entry->stored_length, entry->size, entry->codec};
    return page;
  }

  // The file size of every pack read, by position.
  std::map<size_t, uint64_t> sizes() const {
    std::map<size_t, uint64_t> sizes;
    for (const auto& [position, pack] : loaded_) sizes.emplace(position, pack.file.size());
    return sizes;
  }

 private:
  struct Loaded {
    std::string path;
    std::string file;
    std::vector<PackEntry> entries;
  };

  // Each pack is read once and cached by position; std::map keeps the returned pointers valid as
  // more packs are loaded.
  std::expected<const Loaded*, std::string> load(size_t position) {
    if (auto it = loaded_.find(position); it != loaded_.end()) return &it->second;
    const PublishedFile& listed = manifest_.packs[position];
    Loaded pack;
    pack.path = tree_.root().child_path(listed.url);
    MOSAICOR_ASSIGN_OR_RETURN(pack.file, read_whole_file(pack.path),
                              [&](const IoError& e) { return fmt::format("read {}: {}", pack.path, e.text); });
    // The size is compared with the manifest before decoding, so a replaced or truncated pack is
    // rejected early.
    if (pack.file.size() != listed.size) {
      return std::unexpected(
          fmt::format("{} has {} bytes, but the manifest lists {}", pack.path, pack.file.size(), listed.size));
    }
    MOSAICOR_ASSIGN_OR_RETURN(pack.entries, decode_pack(as_span(pack.file)),
                              [&](const std::string& e) { return fmt::format("{}: {}", pack.path, e); });
    return &loaded_.emplace(position, std::move(pack)).first->second;
  }

  const OutputTree& tree_;
  const ManifestV3& manifest_;
  std::unordered_map<DigestPrefix, size_t, DigestPrefixHash> positions_;
  std::map<size_t, Loaded> loaded_;
};

// Adds a page and its key to `index`.
std::expected<const IndexPage*, std::string> add_page(PreviousIndex& index, const DigestPrefix& digest,
                                                      PreviousPage page, IndexPage& decoded) {
  MOSAICOR_ASSIGN_OR_RETURN(decoded, decode_index_page(page.bytes), [&](const std::string& e) {
    return fmt::format("page {}: {}", hex_encode_16(digest), e);
  });
  page.key = page_key(decoded);
  index.pages.emplace(digest, std::move(page));
  return &decoded;
}

// The head of `previous`, checked against the SHA-256 its manifest gives:
// its bytes and what they decode to.
std::expected<std::pair<std::vector<uint8_t>, IndexHead>, std::string> read_previous_head(
    const OutputTree& tree, const ManifestV3& previous) {
  // The head is read through the URL in the previous manifest and accepted only if its SHA-256 hex
  // equals the one listed there.
  const std::string head_path = tree.root().child_path(previous.index->url);
  MOSAICOR_ASSIGN_OR_RETURN(const std::string head, read_whole_file(head_path),
                            [&](const IoError& e) { return fmt::format("read {}: {}", head_path, e.text); });
  if (sha256_hex(as_span(head)) != previous.index->sha256) {
    return std::unexpected(fmt::format("{} does not have the SHA-256 its manifest gives", head_path));
  }
  std::vector<uint8_t> bytes(head.begin(), head.end());
  MOSAICOR_ASSIGN_OR_RETURN(IndexHead decoded, decode_index_head(bytes),
                            [&](const std::string& e) { return fmt::format("{}: {}", head_path, e); });
  return std::pair{std::move(bytes), std::move(decoded)};
}

std::expected<PreviousIndex, std::string> load_previous_index(const OutputTree& tree, const ManifestV3& previous) {
  PreviousIndex index;
  // Both parts of the pair land directly in the index's head fields.
  MOSAICOR_ASSIGN_OR_RETURN(std::tie(index.head_bytes, index.head), read_previous_head(tree, previous));

  PreviousPacks packs(tree, previous);
  // The closure pages the id pages name, each once.
  std::vector<std::pair<DigestPrefix, PageRef>> closure_pages;
  std::unordered_set<DigestPrefix, DigestPrefixHash> named;
  IndexPage decoded;
  for (const HeadNamespace& ns : index.head.namespaces) {
    for (const PageListing& listing : ns.pages) {
      // Id pages name their pack through the head's pack table, while closure pages below use the
      // id page's own table.
      MOSAICOR_ASSIGN_OR_RETURN(PreviousPage page, packs.page(index.head.packs[listing.page.place.pack], listing.page));
      // Closures are read from `id_page` before the next add_page call overwrites `decoded`.
      MOSAICOR_ASSIGN_OR_RETURN(const IndexPage* id_page, add_page(index, listing.page.digest, std::move(page), decoded));
      for (const PlacedClosures& closures : id_page->closures) {
        for (const PageRef& ref : closures.pages) {
          // `named` keeps each closure page once, even when several id pages name it.
          if (named.insert(ref.digest).second) closure_pages.emplace_back(id_page->packs[ref.place.pack], ref);
        }
      }
    }
  }
  // Closure pages are loaded only after all id pages, each once, in first-named order.
  for (const auto& [pack_name, ref] : closure_pages) {
    MOSAICOR_ASSIGN_OR_RETURN(PreviousPage page, packs.page(pack_name, ref));
    MOSAICOR_RETURN_IF_ERROR(add_page(index, ref.digest, std::move(page), decoded));
  }
  index.pack_sizes = packs.sizes();
  return index;
}

}  // namespace

// `position` counts every bundle entry, skipped or not, so it is the entry's index in
// bundle.entries. Only the landblock-info entry of each landblock in the cell namespace is read;
// entries that fail to unpack are skipped. A landblock with objects 5, 7, 5 and a building of
// model 7 gets models [5, 7].
void add_placed_models(const AssetBundle& bundle, LandblockClosure& closures, IndexSource& source) {
  const BundleEntries& entries = bundle.entries;
  const ResourceNamespace cell = known_namespace(kCellLabel);
  size_t position = 0;
  for (auto it = entries.begin(); it != entries.end(); ++it, ++position) {
    const ResourceKey& key = it->first;
    if (key.ns != cell || key.file_id != landblock_info_did(key.file_id >> 16)) continue;
    auto info = LandblockInfo::unpack(it->second);
    if (!info) continue;
    PlacedModels placed{position, {}};
    auto add = [&](uint32_t model) {
      // A model is listed once per landblock, by a linear search of those already placed.
      if (std::find(placed.models.begin(), placed.models.end(), model) != placed.models.end()) return;
      placed.models.push_back(model);
      auto [closure, inserted] = source.closures.try_emplace(model);
      // A model's closure is computed once across all landblocks, then sorted and stripped of
      // duplicates.
      if (!inserted) return;
      closure->second = closures.model(model);
      std::sort(closure->second.begin(), closure->second.end());
      closure->second.erase(std::unique(closure->second.begin(), closure->second.end()), closure->second.end());
    };
    for (const Stab& object : info->objects) add(object.id);
    for (const BuildInfo& building : info->buildings) add(building.model_id);
    if (!placed.models.empty()) source.placements.push_back(std::move(placed));
  }
}

std::optional<BuiltIndex> keep_unchanged_index(const OutputTree& tree, const ManifestV3& previous,
                                               const IndexSource& source) {
  // Only a previous release that itself used an index can have its head kept.
  if (previous.catalog_version != kCatalogVersionIndex || !previous.index) return std::nullopt;
  auto read = read_previous_head(tree, previous);
  if (!read) return std::nullopt;
  const auto& [head_bytes, head] = *read;

  // Each namespace's resources, in order: a run of `source.resources`.
  std::map<std::string_view, std::span<const IndexedResource>> runs;
  // Splits the resources into runs of equal labels; labels A, A, B give A as [0, 2) and B as [2,
  // 3). A label seen again later keeps only its first run.
  for (size_t begin = 0, end = 0; begin < source.resources.size(); begin = end) {
    const std::string_view label = source.resources[begin].key.label();
    while (end < source.resources.size() && source.resources[end].key.label() == label) ++end;
    runs.emplace(label, source.resources.subspan(begin, end - begin));
  }
  // Every namespace must appear both in the new resources and in the old head.
  if (runs.size() != head.namespaces.size()) return std::nullopt;
  PreviousPacks packs(tree, previous);
  std::unordered_set<DigestPrefix, DigestPrefixHash> closure_pages;
  size_t id_pages = 0;
  for (const HeadNamespace& ns : head.namespaces) {
    auto run = runs.find(ns.label);
    if (run == runs.end()) return std::nullopt;
    std::span<const IndexedResource> rest = run->second;
    for (size_t p = 0; p < ns.pages.size(); ++p) {
      const PageRef& ref = ns.pages[p].page;
      auto bytes = packs.page(head.packs[ref.place.pack], ref);
      if (!bytes) return std::nullopt;
      auto page = decode_index_page(bytes->bytes);
      if (!page) return std::nullopt;
      // Each page is compared with the next slice of the run, as long as the page or the rest,
      // whichever is shorter.
      const size_t count = std::min(page->entries.size(), rest.size());
      if (!page_lists(*page, ns.label, rest.first(count), source.content_packs)) return std::nullopt;
      rest = rest.subspan(count);
      ++id_pages;
      for (const PlacedClosures& closures : page->closures) {
        for (const PageRef& closure : closures.pages) closure_pages.insert(closure.digest);
      }
    }
    // Resources left over after the last page mean the new release has more than the old head
    // lists.
    if (!rest.empty()) return std::nullopt;
  }
  // The index packs: every previous pack that holds no content of this release.
  std::unordered_set<DigestPrefix, DigestPrefixHash> content(source.content_packs.begin(),
                                                             source.content_packs.end());
  std::vector<size_t> index_packs;
  for (size_t i = 0; i < previous.packs.size(); ++i) {
    const std::optional<DigestPrefix> name = parse_digest_prefix(previous.packs[i].sha256);
    // A previous pack whose SHA-256 does not parse rules out keeping the head.
    if (!name) return std::nullopt;
    if (!content.contains(*name)) index_packs.push_back(i);
  }
  // The page count is the id pages plus the distinct closure pages they name.
  return keep_index(head_bytes, std::move(index_packs), id_pages + closure_pages.size());
}

std::optional<PreviousIndex> read_previous_index(const OutputTree& tree, const ManifestV3& previous) {
  if (previous.catalog_version != kCatalogVersionIndex || !previous.index) return std::nullopt;
  auto index = load_previous_index(tree, previous);
  if (!index) {
    // A failed load only costs reuse: it is logged and the index is written whole.
    spdlog::warn("the index of release {} is not reused, the new one is written whole: {}", previous.release,
                 index.error());
    return std::nullopt;
  }
  return std::move(*index);
}

// Kept packs go into manifest.packs first, taken by position from `previous`, which must be
// non-null whenever any are kept; new packs follow.
ToolResult<void> write_index(OutputTree& tree, const BuiltIndex& built, const ManifestV3* previous,
                             ManifestV3& manifest) {
  WriteCounts counts;
  for (size_t position : built.kept_packs) manifest.packs.push_back(previous->packs[position]);
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir packs_dir,
                            tree.open_subdir(tree.root(), layout::kPacksDir, "create packs dir"));
  for (const std::vector<uint8_t>& file : built.new_packs) {
    MOSAICOR_ASSIGN_OR_RETURN(PublishedFile pack,
                              put_named_by_digest(tree, packs_dir, layout::kPacksDir, "", ".pack", file, counts));
    manifest.packs.push_back(std::move(pack));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir index_dir,
                            tree.open_subdir(tree.root(), layout::kCatalogDir, "create manifest dir"));
  // The head is published as "index.{h}.bin" in the catalog directory, and the delta, when built,
  // as "index-delta.{h}.bin".
  MOSAICOR_ASSIGN_OR_RETURN(manifest.index, put_named_by_digest(tree, index_dir, layout::kCatalogDir, "index",
                                                                ".bin", built.head, counts));
  if (built.delta) {
    MOSAICOR_ASSIGN_OR_RETURN(manifest.index_delta, put_named_by_digest(tree, index_dir, layout::kCatalogDir,
                                                                        "index-delta", ".bin", *built.delta, counts));
  }
  manifest.catalog_version = kCatalogVersionIndex;
  // The manifest is marked as using the index, and its namespaces list is cleared once the index
  // is set.
  manifest.namespaces.clear();
  log_write_counts("index", counts);
  return {};
}

}  // namespace mosaicor
