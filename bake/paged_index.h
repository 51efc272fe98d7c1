#ifndef MOSAICOR_BAKE_PAGED_INDEX_H_
#define MOSAICOR_BAKE_PAGED_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dat/resource.h"
#include "manifest/digest.h"
#include "manifest/index_pages.h"
#include "manifest/pack_format.h"

namespace mosaicor {

// Catalog version 3 as a bake builds it (docs/index-format.md): id pages
// cut where their group's hash says, a closure page per placed model named
// beside each landblock that places it, index packs, the head and the delta
// from the release before. Everything here is decided in memory; the bake
// writes what it returns.

// One resource of the release as the index lists it.
struct IndexedResource {
  ResourceKey key;
  DigestPrefix digest{};
  uint64_t size = 0;
  uint32_t pack = 0;  // its pack's position in the release's content packs
  uint64_t offset = 0;
  uint64_t stored_length = 0;
  PackCodec codec = PackCodec::kRaw;
};

// The models an eor/cell LandblockInfo record places, each once, in the
// order it places them.
struct PlacedModels {
  size_t position = 0;  // of the record among the resources
  std::vector<uint32_t> models;
};

struct IndexSource {
  std::span<const IndexedResource> resources;  // ascending by key
  std::span<const DigestPrefix> content_packs;  // names, by position
  std::vector<PlacedModels> placements;         // ascending by position
  // Per placed model, the positions of its visual closure, ascending, each
  // once; a model the release does not hold has none and gets no page.
  std::unordered_map<uint32_t, std::vector<size_t>> closures;
};

// The bytes a page aims for, per namespace; a page also ends once it holds
// four times as much.
struct PageTargets {
  uint64_t cell = 4 * 1024;
  uint64_t portal = 16 * 1024;
  uint64_t other = 16 * 1024;
};

// Id pages as cut: per page the resources [begin, end) of one namespace,
// and per namespace label the bound modulus (a power of two).
struct IdPageCut {
  size_t begin = 0;
  size_t end = 0;
};
struct IdPageCuts {
  std::vector<IdPageCut> pages;
  std::map<std::string, uint64_t> modulus;
};

// The hash that decides whether a page bound falls before a group of
// `label` (a landblock in eor/cell, else an id): fixed, so that a re-bake
// on any machine cuts where the last bake did.
uint64_t page_bound_hash(std::string_view label, uint32_t group);

// Cuts a page before the first resource of a group (a landblock in
// eor/cell, else an id) whose hash is 0 modulo its namespace's modulus, so
// that resources coming and going move no bound but their own page's. A
// namespace `previous_modulus` lists keeps its modulus; the others get the
// power of two nearest to the groups a page of the target holds.
IdPageCuts cut_id_pages(std::span<const IndexedResource> resources, const PageTargets& targets,
                        const std::map<std::string, uint64_t>& previous_modulus);

// The packs one object (a page, the head, the delta) uses, numbered in the
// order of the release's pack list: content packs, then index packs, where
// a re-bake keeps the packs it keeps in their order and puts new ones last.
// A page whose entries gain a new pack then keeps the numbers of the others.
class PackTable {
 public:
  // Every pack to be numbered, before any number is asked for.
  void use(uint64_t order, const DigestPrefix& name) { used_.emplace(order, name); }
  uint32_t number(uint64_t order) const {
    return static_cast<uint32_t>(std::distance(used_.begin(), used_.find(order)));
  }
  std::vector<DigestPrefix> names() const {
    std::vector<DigestPrefix> out;
    out.reserve(used_.size());
    for (const auto& [order, name] : used_) out.push_back(name);
    return out;
  }

 private:
  std::map<uint64_t, DigestPrefix> used_;
};

// A page of the release before, as the bake finds it in its index packs.
struct PreviousPage {
  std::vector<uint8_t> bytes;
  uint64_t key = 0;      // see page_key()
  size_t pack = 0;       // the position of its index pack in the previous manifest's packs
  DigestPrefix pack_name{};
  PackPlace place;       // its pack field unused
};

// The index of the release before: its head and every page the head
// reaches.
struct PreviousIndex {
  std::vector<uint8_t> head_bytes;
  IndexHead head;
  std::unordered_map<DigestPrefix, PreviousPage, DigestPrefixHash> pages;
  // The file size of each of its index packs, by position.
  std::map<size_t, uint64_t> pack_sizes;
};

// What pairs a page with its successor in the next release: the namespace
// and first id of an id page, the model of a closure page.
uint64_t page_key(const IndexPage& page);

struct IndexBuildOptions {
  PageTargets targets;
  int compression_level = kDefaultPackCompressionLevel;
  uint64_t pack_size = kDefaultPackSize;
};

// The index of a release, ready to be written.
struct BuiltIndex {
  // The index packs of the release before that it keeps, by their position
  // in the previous manifest's packs, ascending; then the new index packs,
  // whole files, closure pages' packs first. The manifest lists them in
  // this order after the content packs.
  std::vector<size_t> kept_packs;
  std::vector<std::vector<uint8_t>> new_packs;
  std::vector<uint8_t> head;
  std::optional<std::vector<uint8_t>> delta;  // when there was an index before
  size_t pages = 0;
  size_t pages_kept = 0;
};

// The index of the release before, kept whole for a release that lists
// the same resources in the same places: its head, the index packs at
// `index_packs` (positions in the previous manifest's packs, ascending),
// and a delta that changes nothing. `pages` is what it counts.
BuiltIndex keep_index(std::span<const uint8_t> head, std::vector<size_t> index_packs, size_t pages);

// Whether the id page `page` of namespace `label` lists exactly
// `resources`, in order, each where it lies (pack names by position in
// `content_packs`).
bool page_lists(const IndexPage& page, std::string_view label, std::span<const IndexedResource> resources,
                std::span<const DigestPrefix> content_packs);

// Builds the index of the release `source` describes. Pages whose bytes
// the previous index has keep their place; when the previous index packs
// would hold less than half live bytes, the whole index is written anew.
std::expected<BuiltIndex, std::string> build_index(const IndexSource& source,
                                                   const PreviousIndex* previous,
                                                   const IndexBuildOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_PAGED_INDEX_H_
