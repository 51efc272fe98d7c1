#include "bake/paged_index.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "manifest/index_delta.h"

namespace mosaicor {
namespace {

// A fixed 64-bit mix (splitmix64's finaliser): the page bounds of one bake
// must fall where the next bake's do, on any machine.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// FNV-1a of a namespace label.
uint64_t label_tag(std::string_view label) {
  uint64_t h = 1469598103934665603ull;
  for (char c : label) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

bool is_cell(const IndexedResource& r) { return r.key.label() == kCellLabel; }

// A landblock's eor/cell records stay on one page.
uint32_t group_of(const IndexedResource& r) { return is_cell(r) ? r.key.file_id >> 16 : r.key.file_id; }

uint64_t leb_size(uint64_t value) {
  uint64_t n = 1;
  for (; value > 0x7F; value >>= 7) ++n;
  return n;
}

// About what an entry takes on a page: an id delta, the digest, the place.
uint64_t entry_bytes(const IndexedResource& r) {
  return 1 + 16 + 1 + leb_size(r.offset) + leb_size(r.codec == PackCodec::kRaw ? 0 : r.stored_length) +
         leb_size(r.size);
}

uint64_t target_of(std::string_view label, const PageTargets& targets) {
  if (label == kCellLabel) return targets.cell;
  if (label == kPortalLabel) return targets.portal;
  return targets.other;
}

DigestPrefix digest_of(std::span<const uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  return digest_prefix(std::span(digest).first<16>());
}

// Where a pack sorts in the pack tables of pages, the head and the delta:
// the order of the release's pack list, where the content packs come
// first, then the index packs kept from the release before in their old
// order, then the new ones. A page whose entries move into a new pack
// keeps every other number.
uint64_t content_order(uint32_t position) { return position; }
uint64_t kept_order(size_t previous_position) { return (uint64_t{1} << 40) | previous_position; }
uint64_t new_order(size_t sequence) { return (uint64_t{2} << 40) | sequence; }

// A page (or page patch) where the release holds it.
struct Placed {
  DigestPrefix digest{};
  uint64_t pack_order = 0;
  DigestPrefix pack_name{};
  PackPlace place;  // pack field set per table

  PageRef ref(const PackTable& table) const {
    PackPlace local = place;
    local.pack = table.number(pack_order);
    return PageRef{digest, local};
  }
};

// The new index packs, built in memory: a pack's name is its digest, known
// once it is whole, and an id page names closure pages by it.
class NewPacks {
 public:
  NewPacks(uint64_t pack_size, int level) : pack_size_(pack_size), compressor_(level) {}

  // Adds `bytes` to the open pack; the pack name of what it returns is set
  // once that pack is finished (name_of()).
  std::expected<Placed, std::string> add(const DigestPrefix& digest, std::span<const uint8_t> bytes) {
    MOSAICOR_ASSIGN_OR_RETURN(const StoredBytes stored, compressor_.store(bytes));
    const PackEntry entry = writer_.add(digest, static_cast<uint32_t>(bytes.size()), stored.codec, stored.bytes);
    Placed placed{digest, new_order(files_.size()), {},
                  PackPlace{0, entry.offset, entry.stored_length, bytes.size(), entry.codec}};
    if (writer_.size() >= pack_size_) finish();
    return placed;
  }

  // Closes the open pack, if it holds anything.
  void finish() {
    if (writer_.empty()) return;
    files_.push_back(writer_.finish());
    names_.push_back(digest_of(files_.back()));
  }

  const DigestPrefix& name_of(uint64_t order) const { return names_[order & ((uint64_t{1} << 40) - 1)]; }
  std::vector<std::vector<uint8_t>> take_files() { return std::move(files_); }

 private:
  uint64_t pack_size_;
  EntryCompressor compressor_;
  PackWriter writer_;
  std::vector<std::vector<uint8_t>> files_;
  std::vector<DigestPrefix> names_;
};

// A page of the new index and how the release before held its key.
struct NewPage {
  std::vector<uint8_t> bytes;
  Placed placed;
};

class IndexBuilder {
 public:
  IndexBuilder(const IndexSource& source, const PreviousIndex* previous, const IndexBuildOptions& options,
               bool reuse)
      : source_(source), previous_(previous), options_(options), reuse_(reuse && previous != nullptr),
        // A re-bake writes what changed into one pack of each kind,
        // whatever its size.
        packs_(reuse_ ? UINT64_MAX : options.pack_size, options.compression_level) {
    if (previous_ != nullptr) {
      for (const auto& [digest, page] : previous_->pages) by_key_.emplace(page.key, &digest);
    }
  }

  std::expected<BuiltIndex, std::string> build() {
    std::map<std::string, uint64_t> previous_modulus;
    if (previous_ != nullptr) {
      for (const HeadNamespace& ns : previous_->head.namespaces) previous_modulus[ns.label] = ns.bound_modulus;
    }
    const IdPageCuts cuts = cut_id_pages(source_.resources, options_.targets, previous_modulus);
    MOSAICOR_RETURN_IF_ERROR(place_closure_pages());
    packs_.finish();
    for (auto& [model, placed] : closure_pages_) {
      if (placed.pack_order >= new_order(0)) placed.pack_name = packs_.name_of(placed.pack_order);
    }
    std::vector<Placed> id_pages;
    MOSAICOR_RETURN_IF_ERROR(place_id_pages(cuts, id_pages));
    packs_.finish();
    for (Placed& placed : id_pages) {
      if (placed.pack_order >= new_order(0)) placed.pack_name = packs_.name_of(placed.pack_order);
    }
    for (Placed& placed : patches_) placed.pack_name = packs_.name_of(placed.pack_order);

    BuiltIndex built;
    built.head = encode_index_head(head(cuts, id_pages));
    if (previous_ != nullptr) built.delta = encode_index_delta(delta(built.head));
    for (const auto& [position, bytes] : live_) built.kept_packs.push_back(position);
    built.new_packs = packs_.take_files();
    built.pages = pages_;
    built.pages_kept = pages_kept_;
    return built;
  }

  // Whether the previous index packs this index keeps hold at least half
  // live bytes.
  bool kept_packs_mostly_live() const {
    uint64_t live = 0, size = 0;
    for (const auto& [position, bytes] : live_) {
      live += bytes;
      size += previous_->pack_sizes.at(position);
    }
    return 2 * live >= size;
  }

 private:
  // Places a page: where the release before has the same bytes, else in
  // the open new pack. A page that replaces one of the same key gets a
  // patch from it, written beside the id pages.
  std::expected<Placed, std::string> place(const IndexPage& page, std::vector<uint8_t> bytes) {
    ++pages_;
    const DigestPrefix digest = digest_of(bytes);
    if (reuse_) {
      if (auto it = previous_->pages.find(digest); it != previous_->pages.end()) {
        const PreviousPage& old = it->second;
        live_[old.pack] += old.place.stored_length;
        ++pages_kept_;
        return Placed{digest, kept_order(old.pack), old.pack_name, old.place};
      }
    }
    if (previous_ != nullptr) {
      if (auto it = by_key_.find(page_key(page)); it != by_key_.end() && *it->second != digest) {
        pending_patches_.push_back(PendingPatch{*it->second, bytes});
      }
    }
    return packs_.add(digest, bytes);
  }

  std::expected<void, std::string> place_closure_pages() {
    std::set<uint32_t> models;
    for (const PlacedModels& placed : source_.placements) {
      for (uint32_t model : placed.models) {
        auto closure = source_.closures.find(model);
        if (closure != source_.closures.end() && !closure->second.empty()) models.insert(model);
      }
    }
    for (uint32_t model : models) {
      const std::vector<size_t>& positions = source_.closures.at(model);
      IndexPage page;
      page.kind = PageKind::kClosure;
      page.label = std::string(source_.resources[positions.front()].key.label());
      page.model = model;
      fill_entries(page, positions, {});
      MOSAICOR_ASSIGN_OR_RETURN(Placed placed, place(page, encode_index_page(page)));
      closure_pages_.emplace(model, placed);
    }
    return {};
  }

  std::expected<void, std::string> place_id_pages(const IdPageCuts& cuts, std::vector<Placed>& out) {
    auto placement = source_.placements.begin();
    std::vector<size_t> positions;
    for (const IdPageCut& cut : cuts.pages) {
      positions.clear();
      for (size_t p = cut.begin; p < cut.end; ++p) positions.push_back(p);
      // The closure pages each LandblockInfo record of the page names.
      std::vector<std::pair<size_t, std::vector<const Placed*>>> named;
      while (placement != source_.placements.end() && placement->position < cut.end) {
        std::vector<const Placed*> pages;
        for (uint32_t model : placement->models) {
          auto it = closure_pages_.find(model);
          if (it != closure_pages_.end() && std::find(pages.begin(), pages.end(), &it->second) == pages.end()) {
            pages.push_back(&it->second);
          }
        }
        if (placement->position >= cut.begin && !pages.empty()) {
          named.emplace_back(placement->position - cut.begin, std::move(pages));
        }
        ++placement;
      }
      IndexPage page;
      page.kind = PageKind::kId;
      page.label = std::string(source_.resources[cut.begin].key.label());
      fill_entries(page, positions, named);
      MOSAICOR_ASSIGN_OR_RETURN(Placed placed, place(page, encode_index_page(page)));
      out.push_back(placed);
    }
    // The patches go into the pack of the last id pages.
    for (const PendingPatch& pending : pending_patches_) {
      const IndexPatch patch = make_patch(previous_->pages.at(pending.source).bytes, pending.target);
      const std::vector<uint8_t> bytes = encode_page_patch(patch);
      MOSAICOR_ASSIGN_OR_RETURN(Placed placed, packs_.add(digest_of(bytes), bytes));
      patches_.push_back(placed);
      patch_sources_.push_back(pending.source);
    }
    return {};
  }

  // The entries at `positions` (ascending), with their pack table, and the
  // closure pages each entry `named` (by its number on the page) names.
  void fill_entries(IndexPage& page, std::span<const size_t> positions,
                    std::span<const std::pair<size_t, std::vector<const Placed*>>> named) const {
    PackTable table;
    for (size_t p : positions) {
      const IndexedResource& r = source_.resources[p];
      table.use(content_order(r.pack), source_.content_packs[r.pack]);
    }
    for (const auto& [entry, pages] : named) {
      for (const Placed* placed : pages) table.use(placed->pack_order, placed->pack_name);
    }
    page.packs = table.names();
    page.entries.reserve(positions.size());
    for (size_t p : positions) {
      const IndexedResource& r = source_.resources[p];
      page.entries.push_back(IndexEntry{r.key.file_id, r.digest,
                                        PackPlace{table.number(content_order(r.pack)), r.offset,
                                                  r.stored_length, r.size, r.codec}});
    }
    for (const auto& [entry, pages] : named) {
      PlacedClosures& closures = page.closures.emplace_back();
      closures.entry = static_cast<uint32_t>(entry);
      for (const Placed* placed : pages) closures.pages.push_back(placed->ref(table));
    }
  }

  IndexHead head(const IdPageCuts& cuts, std::span<const Placed> id_pages) const {
    PackTable table;
    for (const Placed& placed : id_pages) table.use(placed.pack_order, placed.pack_name);
    std::map<std::string, HeadNamespace> namespaces;  // ascending by label bytes
    for (size_t i = 0; i < cuts.pages.size(); ++i) {
      const IndexedResource& first = source_.resources[cuts.pages[i].begin];
      HeadNamespace& ns = namespaces[std::string(first.key.label())];
      ns.pages.push_back(PageListing{first.key.file_id, id_pages[i].ref(table)});
    }
    IndexHead head;
    head.packs = table.names();
    for (auto& [label, ns] : namespaces) {
      ns.label = label;
      ns.bound_modulus = cuts.modulus.at(label);
      head.namespaces.push_back(std::move(ns));
    }
    return head;
  }

  IndexDelta delta(std::span<const uint8_t> head_bytes) const {
    IndexDelta delta;
    delta.head = make_patch(previous_->head_bytes, head_bytes);
    PackTable table;
    for (const Placed& placed : patches_) table.use(placed.pack_order, placed.pack_name);
    delta.packs = table.names();
    for (size_t i = 0; i < patches_.size(); ++i) {
      delta.pages.push_back(PagePatchRef{patch_sources_[i], patches_[i].ref(table)});
    }
    std::sort(delta.pages.begin(), delta.pages.end(),
              [](const PagePatchRef& a, const PagePatchRef& b) { return a.source < b.source; });
    return delta;
  }

  struct PendingPatch {
    DigestPrefix source;
    std::vector<uint8_t> target;
  };

  const IndexSource& source_;
  const PreviousIndex* previous_;
  const IndexBuildOptions& options_;
  bool reuse_;
  NewPacks packs_;
  std::unordered_map<uint64_t, const DigestPrefix*> by_key_;
  std::map<uint32_t, Placed> closure_pages_;
  std::map<size_t, uint64_t> live_;  // stored bytes of kept pages, per previous index pack
  std::vector<PendingPatch> pending_patches_;
  std::vector<Placed> patches_;
  std::vector<DigestPrefix> patch_sources_;
  size_t pages_ = 0;
  size_t pages_kept_ = 0;
};

}  // namespace

uint64_t page_bound_hash(std::string_view label, uint32_t group) { return mix(label_tag(label) ^ group); }

uint64_t page_key(const IndexPage& page) {
  const uint64_t tag = label_tag(page.label) & 0x3FFF'FFFFull;
  if (page.kind == PageKind::kClosure) return (uint64_t{2} << 62) | (tag << 32) | page.model;
  return (uint64_t{1} << 62) | (tag << 32) | (page.entries.empty() ? 0 : page.entries.front().file_id);
}

IdPageCuts cut_id_pages(std::span<const IndexedResource> resources, const PageTargets& targets,
                        const std::map<std::string, uint64_t>& previous_modulus) {
  auto starts_namespace = [&](size_t i) { return i == 0 || resources[i - 1].key.ns != resources[i].key.ns; };
  auto starts_group = [&](size_t i) { return starts_namespace(i) || group_of(resources[i - 1]) != group_of(resources[i]); };

  IdPageCuts cuts;
  // Per namespace, the mean bytes of a group sets how rarely a bound falls:
  // a power of two, kept from bake to bake.
  std::map<std::string, std::pair<uint64_t, uint64_t>> bytes_and_groups;
  for (size_t i = 0; i < resources.size(); ++i) {
    auto& [bytes, groups] = bytes_and_groups[std::string(resources[i].key.label())];
    bytes += entry_bytes(resources[i]);
    if (starts_group(i)) ++groups;
  }
  for (const auto& [label, bytes_groups] : bytes_and_groups) {
    if (auto kept = previous_modulus.find(label); kept != previous_modulus.end() && kept->second > 0) {
      cuts.modulus[label] = kept->second;
      continue;
    }
    const double mean = static_cast<double>(bytes_groups.first) / static_cast<double>(bytes_groups.second);
    const double wanted = static_cast<double>(target_of(label, targets)) / mean;
    uint64_t modulus = 1;
    while (static_cast<double>(modulus * 2) <= wanted * 1.41 && modulus < (uint64_t{1} << 32)) modulus *= 2;
    cuts.modulus[label] = modulus;
  }

  uint64_t page_bytes = 0;
  uint64_t modulus = 1, target = 0;
  for (size_t i = 0; i < resources.size(); ++i) {
    const IndexedResource& r = resources[i];
    if (starts_namespace(i)) {
      modulus = cuts.modulus.at(std::string(r.key.label()));
      target = target_of(r.key.label(), targets);
    }
    const bool bound =
        starts_namespace(i) ||
        (starts_group(i) && (page_bound_hash(r.key.label(), group_of(r)) % modulus == 0 || page_bytes >= 4 * target));
    if (bound) {
      if (!cuts.pages.empty()) cuts.pages.back().end = i;
      cuts.pages.push_back(IdPageCut{i, i});
      page_bytes = 0;
    }
    page_bytes += entry_bytes(r);
  }
  if (!cuts.pages.empty()) cuts.pages.back().end = resources.size();
  return cuts;
}

BuiltIndex keep_index(std::span<const uint8_t> head, std::vector<size_t> index_packs, size_t pages) {
  BuiltIndex built;
  built.kept_packs = std::move(index_packs);
  built.head.assign(head.begin(), head.end());
  IndexDelta delta;
  delta.head = make_patch(head, head);
  built.delta = encode_index_delta(delta);
  built.pages = pages;
  built.pages_kept = pages;
  return built;
}

bool page_lists(const IndexPage& page, std::string_view label, std::span<const IndexedResource> resources,
                std::span<const DigestPrefix> content_packs) {
  if (page.kind != PageKind::kId || page.label != label || page.entries.size() != resources.size()) return false;
  for (size_t i = 0; i < resources.size(); ++i) {
    const IndexEntry& entry = page.entries[i];
    const IndexedResource& r = resources[i];
    if (entry.file_id != r.key.file_id || entry.digest != r.digest || entry.place.offset != r.offset ||
        entry.place.stored_length != r.stored_length || entry.place.size != r.size ||
        entry.place.codec != r.codec || entry.place.pack >= page.packs.size() ||
        page.packs[entry.place.pack] != content_packs[r.pack]) {
      return false;
    }
  }
  return true;
}

std::expected<BuiltIndex, std::string> build_index(const IndexSource& source, const PreviousIndex* previous,
                                                   const IndexBuildOptions& options) {
  if (previous != nullptr) {
    IndexBuilder reusing(source, previous, options, true);
    MOSAICOR_ASSIGN_OR_RETURN(BuiltIndex built, reusing.build());
    if (reusing.kept_packs_mostly_live()) return built;
  }
  return IndexBuilder(source, previous, options, false).build();
}

}  // namespace mosaicor
