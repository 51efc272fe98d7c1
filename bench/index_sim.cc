/*
 * Simulates how a release's index would be cut into pages, placed in index packs and diffed
 * against the release before, so that layouts can be compared by size and by fetch levels.
 * cut_id_pages chooses page bounds per namespace, PageWriter encodes each page with its own local
 * pack table, and IndexPacks gives every encoded object a pack and an offset. IdPageLayout adds id
 * pages as objects 1..N and keeps object 0 for the head. A subclass adds any further pages,
 * replaces id pages whose bytes change, calls place on each object once its bytes are final, and
 * only then calls encode_root, because the head names pages by digest and place. measure_delta
 * pairs the objects of two layouts by key to size their patches.
 */
#include "bench/index_sim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "bake/paged_index.h"
#include "common/byte_writer.h"
#include "manifest/index_delta.h"
#include "manifest/index_pages.h"

namespace mosaicor {
namespace {

// On a first bake, a pack is closed once its size reaches this; the object that crosses the limit
// stays whole in the old pack.
constexpr uint64_t kIndexPackSize = 4u << 20;

// Whole KiB print as an integer; otherwise the first three characters of the decimal text are
// used, e.g. 1536 bytes gives "1.5" from "1.500000".
std::string kib_text(uint64_t bytes) {
  return bytes % 1024 == 0 ? std::to_string(bytes / 1024) : std::to_string(static_cast<double>(bytes) / 1024).substr(0, 3);
}

std::string target_text(const PageTarget& target) {
  return "cell / portal / other pages of " + kib_text(target.cell) + " / " + kib_text(target.portal) + " / " +
         kib_text(target.other) + " KiB";
}

bool is_cell(const SimEntry& e) { return e.key.label() == kCellLabel; }

// The group an entry's page bound follows: a landblock's eor/cell records
// stay together.
uint32_t group_of(const SimEntry& e) { return is_cell(e) ? e.key.file_id >> 16 : e.key.file_id; }

// Keeps only as many leading bytes of the SHA-256 as a DigestPrefix holds.
DigestPrefix digest_of(std::span<const uint8_t> bytes) {
  const Sha256Digest d = sha256(bytes);
  DigestPrefix out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// Lays objects into index packs as a bake would, to give each a location.
// A first bake fills packs of 4 MiB. A re-bake leaves every object whose
// bytes the release before it has where it was, and writes the others into
// two new packs: the pages other pages name first (their packs must have
// names before the pages that name them are written), then the rest.
class IndexPacks {
 public:
  // Records, by digest, where each non-root object of the previous layout lies, and sets next_ one
  // past its highest pack so that this release's packs get unused numbers. Object 0 is skipped
  // because the root stands alone. With no previous layout this stays a first bake.
  explicit IndexPacks(const IndexLayout* previous) {
    if (previous == nullptr) return;
    for (size_t i = 1; i < previous->objects().size(); ++i) {
      const IndexObject& o = previous->objects()[i];
      had_.emplace(o.digest, Where{o.pack, o.offset});
      next_ = std::max(next_, o.pack + 1);
    }
    rebake_ = true;
  }

  struct Where {
    uint32_t pack;
    uint64_t offset;
  };
  // A digest seen in the previous release keeps its old place, whatever its key. Otherwise a
  // re-bake appends the object to one of two new packs. For example, if the highest old pack is 5,
  // pages not named by the root go to pack 6 and named ones to pack 7, each at its own running
  // offset after the pack header.
  Where place(const IndexObject& object) {
    if (auto it = had_.find(object.digest); it != had_.end()) {
      used_.insert(it->second.pack);
      return it->second;
    }
    if (rebake_) {
      const uint32_t pack = next_ + (object.named_by_root ? 1 : 0);
      uint64_t& size = rebake_sizes_[object.named_by_root ? 1 : 0];
      const Where at{pack, size};
      size += object.stored;
      used_.insert(pack);
      return at;
    }
    // A first bake: named pages come after the pages they name.
    if (object.named_by_root != last_named_) {
      // A pack that so far holds only its header is reused rather than left empty. Because
      // last_named_ starts true, named pages at the very start do not open a new pack.
      if (size_ > kPackHeaderSize) ++pack_;
      size_ = kPackHeaderSize;
      last_named_ = object.named_by_root;
    }
    const Where at{pack_, size_};
    used_.insert(pack_);
    size_ += object.stored;
    // The check comes after adding, so a pack can run past 4 MiB by at most the one object that
    // crossed the limit.
    if (size_ >= kIndexPackSize) {
      ++pack_;
      size_ = kPackHeaderSize;
    }
    return at;
  }
  // Counts the distinct packs handed out, including old packs reused by unchanged objects.
  size_t packs() const { return used_.size(); }
  // The first pack number this release writes.
  uint32_t first_new() const { return rebake_ ? next_ : 0; }

 private:
  std::unordered_map<DigestPrefix, Where, DigestPrefixHash> had_;
  std::set<uint32_t> used_;
  uint32_t pack_ = 0, next_ = 0;
  uint64_t size_ = kPackHeaderSize;
  // [0] is the running size of pack next_ (not named by the root), and [1] is that of pack next_ +
  // 1 (named by the root).
  uint64_t rebake_sizes_[2] = {kPackHeaderSize, kPackHeaderSize};
  bool rebake_ = false;
  bool last_named_ = true;
};

// The stand-in name of index pack `pack` (the simulation writes none).
DigestPrefix index_pack_name(uint32_t pack) {
  const uint64_t tagged = 0x494E444558000000ull | pack;  // "INDEX" and the number
  return digest_of(std::span(reinterpret_cast<const uint8_t*>(&tagged), sizeof(tagged)));
}

// How a page or the head names an object: its digest and place, stored as
// a pack entry (zstd when that is smaller).
PackPlace place_of(const IndexObject& object, uint32_t local_pack) {
  // Stored raw when the zstd frame is no smaller: for example, size 900 and stored 900 give kRaw
  // with length 900.
  const bool raw = object.stored >= object.size;
  return PackPlace{local_pack, object.offset, raw ? object.size : object.stored, object.size,
                   raw ? PackCodec::kRaw : PackCodec::kZstd};
}

// Where a pack sorts in a table: by the release that wrote it, then
// content before index packs, then its number.
uint64_t pack_order(uint32_t generation, bool index, uint32_t pack) {
  // For example, generation 1, an index pack and pack 3 give (1 << 40) | (1 << 32) | 3. This sorts
  // after every generation-0 pack and after generation 1's content packs.
  return uint64_t{generation} << 40 | uint64_t{index} << 32 | pack;
}

// The closure pages that the entry at `position` names.
struct NamedClosures {
  uint32_t position;
  std::vector<const IndexObject*> pages;
};

// Encodes pages in catalog version 3's format (manifest/index_pages.h).
class PageWriter {
 public:
  // Index packs from `first_new_index_pack` on are this release's.
  PageWriter(const SimRelease& release, const Placement& placement, uint32_t first_new_index_pack)
      : release_(release), placement_(placement), first_new_index_pack_(first_new_index_pack) {}

  // Content packs take their generation from the placement, or 0 for all of them when the
  // placement records none.
  uint64_t content_order(uint32_t pack) const {
    return pack_order(placement_.generation.empty() ? 0 : placement_.generation[pack], false, pack);
  }
  // This release's index packs count as generation 1 and earlier ones as 0, so new packs sort
  // last.
  uint64_t index_order(const IndexObject& object) const {
    return pack_order(object.pack >= first_new_index_pack_ ? 1 : 0, true, object.pack);
  }

  // `positions` sorted by key, all of one namespace; `closures` ascending
  // by position, each among `positions`.
  std::vector<uint8_t> page(std::span<const uint32_t> positions, PageKind kind = PageKind::kId,
                            uint32_t model = 0, std::span<const NamedClosures> closures = {}) {
    IndexPage page;
    page.kind = kind;
    page.model = model;
    page.label = std::string(release_.entries[positions.front()].key.label());
    // Every pack the page refers to, for content and for closure pages, is registered by its order
    // key before the entry loop below asks for local numbers.
    PackTable packs;
    for (uint32_t p : positions) {
      const uint32_t pack = placement_.at[p].pack;
      packs.use(content_order(pack), placement_.pack_names[pack]);
    }
    for (const NamedClosures& named : closures) {
      for (const IndexObject* object : named.pages) packs.use(index_order(*object), index_pack_name(object->pack));
    }
    // Positions and closures both ascend, so one cursor pairs each closure with its entry. A
    // closure whose position is not among positions would hold the cursor and drop itself and
    // every closure after it.
    size_t next_closures = 0;
    for (size_t k = 0; k < positions.size(); ++k) {
      const SimEntry& e = release_.entries[positions[k]];
      const SimLocation& at = placement_.at[positions[k]];
      page.entries.push_back(IndexEntry{e.key.file_id, e.digest,
                                        PackPlace{packs.number(content_order(at.pack)), at.offset, at.stored_length,
                                                  e.size, e.codec}});
      if (next_closures < closures.size() && closures[next_closures].position == positions[k]) {
        PlacedClosures& named = page.closures.emplace_back();
        // The index of the entry within this page, not its position in the release.
        named.entry = static_cast<uint32_t>(k);
        for (const IndexObject* object : closures[next_closures].pages) {
          named.pages.push_back(PageRef{object->digest, place_of(*object, packs.number(index_order(*object)))});
        }
        ++next_closures;
      }
    }
    page.packs = packs.names();
    return encode_index_page(page);
  }

  // A page of several namespaces, for region pages: one page per namespace,
  // back to back.
  std::vector<uint8_t> pages(std::span<const uint32_t> positions) {
    std::vector<uint8_t> out;
    size_t i = 0;
    // Each run of consecutive positions in one namespace becomes one page, so a namespace whose
    // positions are not contiguous would be split into several pages.
    while (i < positions.size()) {
      size_t j = i;
      while (j < positions.size() && release_.entries[positions[j]].key.ns == release_.entries[positions[i]].key.ns) ++j;
      const std::vector<uint8_t> one = page(positions.subspan(i, j - i));
      out.insert(out.end(), one.begin(), one.end());
      i = j;
    }
    return out;
  }

 private:
  const SimRelease& release_;
  const Placement& placement_;
  uint32_t first_new_index_pack_;
};

IndexObject object_of(std::span<const uint8_t> bytes, uint64_t key) {
  // Size, stored size and digest come from the encoded bytes. The pack and offset stay 0 until
  // IndexPacks places the object.
  return IndexObject{bytes.size(), stored_size(bytes), digest_of(bytes), key};
}

// The id pages of a release, shared by every layout.
struct IdPages {
  std::vector<std::vector<uint32_t>> pages;   // positions, by key
  std::vector<uint64_t> keys;                 // namespace and first group
  std::vector<uint32_t> page_of;              // per position
  // A bound falls on about one group in this many.
  std::map<std::string, uint64_t> modulus;    // per namespace label
};

uint64_t target_of(const SimEntry& e, const PageTarget& target) {
  if (is_cell(e)) return target.cell;
  if (e.key.label() == kPortalLabel) return target.portal;
  return target.other;
}

// Cuts pages in two passes: the first sets each namespace's modulus from its mean group size, and
// the second walks entries in release order, opening a page at bounds.
IdPages cut_id_pages(const SimRelease& release, const Placement& placement, const PageTarget& target) {
  // Per namespace, the mean bytes of a group sets how rarely a bound falls:
  // a power of two, so that a revision does not move it.
  std::map<std::string_view, std::pair<uint64_t, uint64_t>> bytes_and_groups;
  // Sums the estimated entry bytes and counts the groups per label. A group starts at a new
  // namespace or where group_of changes.
  for (size_t i = 0; i < release.entries.size(); ++i) {
    const SimEntry& e = release.entries[i];
    auto& [bytes, groups] = bytes_and_groups[e.key.label()];
    bytes += entry_bytes(e, placement.at[i]);
    if (i == 0 || release.entries[i - 1].key.ns != e.key.ns || group_of(release.entries[i - 1]) != group_of(e)) {
      ++groups;
    }
  }
  std::map<std::string_view, uint64_t> every;
  for (auto& [label, bg] : bytes_and_groups) {
    const double mean = static_cast<double>(bg.first) / static_cast<double>(bg.second);
    // Builds an entry of the label's kind only to pick its target; any label other than cell or
    // portal takes target.other.
    const SimEntry probe{ResourceKey{known_namespace(label == kCellLabel ? kCellLabel : label == kPortalLabel ? kPortalLabel : kLocalLabel), 0}};
    const double wanted = static_cast<double>(target_of(probe, target)) / mean;
    // k is the largest power of two not above 1.41 × wanted, or 1. For example, a target of 16384
    // and a mean of 1000 give wanted 16.4 and 23.1 after scaling, so k = 16.
    uint64_t k = 1;
    while (static_cast<double>(k * 2) <= wanted * 1.41) k *= 2;
    every[label] = k;
  }
  IdPages out;
  for (const auto& [label, k] : every) out.modulus[std::string(label)] = k;
  out.page_of.resize(release.entries.size());
  uint64_t page_bytes = 0;
  for (size_t i = 0; i < release.entries.size(); ++i) {
    const SimEntry& e = release.entries[i];
    const bool new_ns = i == 0 || release.entries[i - 1].key.ns != e.key.ns;
    const bool new_group = new_ns || group_of(release.entries[i - 1]) != group_of(e);
    const uint64_t hash = page_bound_hash(e.key.label(), group_of(e));
    // A bound falls only at the start of a group, never inside one, so a landblock's cell records
    // share a page. The 4 × target test caps a page when the hash rarely hits.
    const bool bound = new_ns || (new_group && hash % every[e.key.label()] == 0) ||
                       (new_group && page_bytes >= 4 * target_of(e, target));
    if (bound) {
      out.pages.emplace_back();
      // The page's key is the bound hash of its first group, which depends only on the label and
      // the group, so the same page keeps its key across releases.
      out.keys.push_back(hash);
      page_bytes = 0;
    }
    out.pages.back().push_back(static_cast<uint32_t>(i));
    out.page_of[i] = static_cast<uint32_t>(out.pages.size() - 1);
    page_bytes += entry_bytes(e, placement.at[i]);
  }
  return out;
}

// Layout (a), and the base of the others: objects 1 .. N are the id pages.
class IdPageLayout : public IndexLayout {
 public:
  IdPageLayout(const SimRelease& release, const Placement& placement, const PageTarget& target,
               std::string name, const IndexLayout* previous)
      : release_(release), placement_(placement), name_(std::move(name)),
        cut_(cut_id_pages(release, placement, target)), packs_(previous) {
    // Slot 0 is the head, filled by encode_root. bytes_ and listed_ follow objects_ index for
    // index, but in_root_ starts at object 1, hence in_root_[i - 1] below.
    objects_.emplace_back();  // the head, encoded last
    bytes_.emplace_back();
    listed_.emplace_back();
    PageWriter writer(release, placement, packs_.first_new());
    for (size_t i = 0; i < cut_.pages.size(); ++i) {
      // Id pages are added named by the root and are left unplaced; each subclass places them.
      add(writer.page(cut_.pages[i]), cut_.keys[i], cut_.pages[i]);
    }
  }

  std::string name() const override { return name_; }

  // The root alone is the first level, then the deduplicated id pages of every position the
  // landblock needs.
  Levels locate_step(uint16_t landblock) const override {
    std::vector<uint32_t> pages;
    for (uint32_t p : release_.needs_of(landblock)) pages.push_back(page_object(p));
    return {{0}, unique(std::move(pages))};
  }

  Levels locate_one(uint32_t position) const override { return {{0}, {page_object(position)}}; }

  Levels locate_records(uint16_t landblock) const override {
    std::vector<uint32_t> pages;
    for (uint32_t p : release_.needs_of(landblock)) {
      if (is_cell(release_.entries[p])) pages.push_back(page_object(p));
    }
    return {{0}, unique(std::move(pages))};
  }

  const std::vector<uint32_t>& listed(uint32_t object) const override { return listed_[object]; }
  const std::vector<uint8_t>& bytes(uint32_t object) const override { return bytes_[object]; }

 protected:
  // Returns the new object's index, which callers keep to refer to the page later.
  uint32_t add(std::span<const uint8_t> bytes, uint64_t key, std::vector<uint32_t> positions,
               bool in_root = true) {
    in_root_.push_back(in_root);
    objects_.push_back(object_of(bytes, key));
    objects_.back().named_by_root = in_root;
    bytes_.emplace_back(bytes.begin(), bytes.end());
    listed_.push_back(std::move(positions));
    return static_cast<uint32_t>(objects_.size() - 1);
  }

  // Replaces the bytes of object `i`, before it has a place.
  void replace(uint32_t i, std::vector<uint8_t> bytes) {
    IndexObject object = object_of(bytes, objects_[i].key);
    object.named_by_root = objects_[i].named_by_root;
    objects_[i] = object;
    bytes_[i] = std::move(bytes);
  }

  // Gives objects [first, end) their places, once their bytes are final.
  void place(uint32_t first, uint32_t end) {
    for (uint32_t i = first; i < end; ++i) {
      const IndexPacks::Where at = packs_.place(objects_[i]);
      objects_[i].pack = at.pack;
      objects_[i].offset = at.offset;
    }
  }
  uint32_t id_pages_end() const { return static_cast<uint32_t>(1 + cut_.pages.size()); }

  // The + 1 skips the root in slot 0.
  uint32_t page_object(uint32_t position) const { return 1 + cut_.page_of[position]; }

  static std::vector<uint32_t> unique(std::vector<uint32_t> objects) {
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    return objects;
  }

  // The head: every id page by namespace and first id. Region pages, which
  // the format has no place for, follow as references of their own.
  void encode_root() {
    const PageWriter writer(release_, placement_, packs_.first_new());
    IndexHead head;
    PackTable packs;
    // The head's pack table lists only the packs of objects the root names; closure pages are left
    // out.
    for (uint32_t i = 1; i < objects_.size(); ++i) {
      if (in_root_[i - 1]) packs.use(writer.index_order(objects_[i]), index_pack_name(objects_[i].pack));
    }
    std::map<std::string, HeadNamespace> namespaces;
    // Namespaces are gathered in a map keyed by label, so the head lists them sorted by label.
    // Within one namespace, pages follow object order, which is position order.
    for (uint32_t i = 1; i < id_pages_end(); ++i) {
      const SimEntry& first = release_.entries[listed_[i].front()];
      HeadNamespace& ns = namespaces[std::string(first.key.label())];
      ns.pages.push_back(PageListing{
          first.key.file_id,
          PageRef{objects_[i].digest, place_of(objects_[i], packs.number(writer.index_order(objects_[i])))}});
    }
    std::vector<std::pair<uint32_t, uint32_t>> others;  // region pages: object, local pack
    // Objects after the id pages that the root names; in this file these are RegionLayout's region
    // pages, since closure pages are added with in_root false.
    for (uint32_t i = id_pages_end(); i < objects_.size(); ++i) {
      if (in_root_[i - 1]) others.emplace_back(i, packs.number(writer.index_order(objects_[i])));
    }
    for (auto& [label, ns] : namespaces) {
      ns.label = label;
      // cut_id_pages gave every label a modulus, so at() finds each namespace that has id pages.
      ns.bound_modulus = cut_.modulus.at(label);
      head.namespaces.push_back(std::move(ns));
    }
    head.packs = packs.names();
    std::vector<uint8_t> bytes = encode_index_head(head);
    ByteWriter regions;
    for (auto [object, local] : others) {
      regions.leb128(1).bytes(objects_[object].digest);  // a region number's delta, about a byte
      const PackPlace place = place_of(objects_[object], local);
      regions.leb128(place.pack).leb128(place.offset).leb128(place.stored_length).leb128(place.size);
    }
    bytes.insert(bytes.end(), regions.buffer().begin(), regions.buffer().end());
    // The head takes key 0 and is not placed in a pack.
    objects_[0] = object_of(bytes, 0);
    objects_[0].stored = objects_[0].size;  // a file of its own, stored as it is
    bytes_[0] = std::move(bytes);
  }

  const SimRelease& release_;
  const Placement& placement_;
  std::string name_;
  IdPages cut_;
  std::vector<bool> in_root_;  // per object after the root
  std::vector<std::vector<uint8_t>> bytes_;
  std::vector<std::vector<uint32_t>> listed_;
  IndexPacks packs_;
};

class PlainIdPages : public IdPageLayout {
 public:
  using IdPageLayout::IdPageLayout;
  // Id pages must be placed before encode_root reads their packs and offsets.
  void finish() {
    place(1, id_pages_end());
    encode_root();
  }
};

class RegionLayout : public IdPageLayout {
 public:
  RegionLayout(const SimRelease& release, const Placement& placement, int side, const PageTarget& target,
               const IndexLayout* previous)
      : IdPageLayout(release, placement, target, "", previous), side_(side) {
    // Set after the base constructor runs, because the name includes side_.
    name_ = fmt_name(side, target);
    std::map<uint32_t, std::vector<uint32_t>> regions;
    for (size_t i = 0; i < release.landblocks.size(); ++i) {
      std::vector<uint32_t>& r = regions[region_of(release.landblocks[i])];
      // Each region collects the needs of all its landblocks; they are sorted and deduplicated
      // below, so a resource shared by neighbours appears once.
      r.insert(r.end(), release.needs[i].begin(), release.needs[i].end());
    }
    PageWriter writer(release, placement, packs_.first_new());
    for (auto& [region, positions] : regions) {
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      // Region keys carry a fixed high prefix that differs from the one used for closure keys, so
      // the two kinds never pair up in a delta.
      region_object_[region] = add(writer.pages(positions), 0xFFFF'0000'0000'0000ull | region, positions);
    }
    // Id pages and region pages are placed together once all their bytes are final; nothing here
    // is re-encoded.
    place(1, static_cast<uint32_t>(objects_.size()));
    encode_root();
  }

  Levels locate_step(uint16_t landblock) const override {
    return {{0}, {region_object_.at(region_of(landblock))}};
  }
  Levels locate_records(uint16_t landblock) const override { return locate_step(landblock); }

 private:
  static std::string fmt_name(int side, const PageTarget& target) {
    return "(b) a page per region of " + std::to_string(side) + " x " + std::to_string(side) +
           " landblocks, beside id pages, " + target_text(target);
  }
  uint32_t region_of(uint16_t landblock) const {
    // The high byte and low byte are each divided by side. For example, side 4 and landblock
    // 0x1234 give 18 / 4 = 4 and 52 / 4 = 13, so region 0x040D.
    return static_cast<uint32_t>(((landblock >> 8) / side_) << 8 | ((landblock & 0xFF) / side_));
  }

  int side_;
  std::map<uint32_t, uint32_t> region_object_;
};

// Where the references to a model's closure page are written.
enum class ClosureRefs { kInModelPage, kInLandblockPage };

class ClosureLayout : public IdPageLayout {
 public:
  ClosureLayout(const SimRelease& release, const Placement& placement, const PageTarget& target, ClosureRefs refs,
                const IndexLayout* previous)
      : IdPageLayout(release, placement, target,
                     (refs == ClosureRefs::kInModelPage
                          ? "(c) id pages, a closure page per model named in the model's id page, "
                          : "(d) id pages, a closure page per model named beside each landblock that places it, ") +
                         target_text(target),
                     previous),
        refs_(refs) {
    PageWriter writer(release, placement, packs_.first_new());
    const ResourceNamespace portal = known_namespace(kPortalLabel);
    const ResourceNamespace cell = known_namespace(kCellLabel);
    // Closure pages first; the id pages that name them (digest and
    // location) grow by a section of references and are encoded again.
    std::vector<uint32_t> models;
    for (const auto& [model, closure] : release.closure) models.push_back(model);
    // Sorting gives closure pages a fixed order, so their object numbers and pack offsets repeat
    // from run to run despite the unordered source.
    std::sort(models.begin(), models.end());
    for (uint32_t model : models) {
      std::vector<uint32_t> positions = release.closure.at(model);
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      if (positions.empty()) continue;  // a model the release does not hold: no page
      closure_object_[model] =
          add(writer.page(positions, PageKind::kClosure, model), 0xFFFE'0000'0000'0000ull | model, positions,
              /*in_root=*/false);
    }
    // Closure pages are placed first, since the id pages that name them embed their places. On a
    // first bake, being unnamed by the root, they fill pack 0 and the id pages start a new pack.
    place(id_pages_end(), static_cast<uint32_t>(objects_.size()));
    // Per id page, the entries that name closure pages: the model's own
    // entry (c), or the landblock's info record (d).
    std::map<uint32_t, std::map<uint32_t, std::vector<const IndexObject*>>> named;  // page -> position -> pages
    if (refs == ClosureRefs::kInModelPage) {
      for (uint32_t model : models) {
        const int64_t at = release.position_of(ResourceKey{portal, model});
        auto closure = closure_object_.find(model);
        // The model's portal entry names its closure page; models with no portal entry or no
        // closure page are skipped.
        if (at < 0 || closure == closure_object_.end()) continue;
        named[page_object(static_cast<uint32_t>(at))][static_cast<uint32_t>(at)].push_back(&objects_[closure->second]);
      }
    } else {
      for (size_t i = 0; i < release.landblocks.size(); ++i) {
        if (release.models[i].empty()) continue;
        const uint32_t landblock = release.landblocks[i];
        int64_t at = release.position_of(ResourceKey{cell, landblock << 16 | 0xFFFE});
        // Without that record, the reference goes on the landblock's first cell entry at or after
        // its lowest id.
        if (at < 0) at = static_cast<int64_t>(release.first_at_or_after(ResourceKey{cell, landblock << 16}));
        auto& pages = named[page_object(static_cast<uint32_t>(at))][static_cast<uint32_t>(at)];
        for (uint32_t model : release.models[i]) {
          if (auto closure = closure_object_.find(model); closure != closure_object_.end()) {
            pages.push_back(&objects_[closure->second]);
          }
        }
        // Dropped when none of the landblock's models has a closure page, so that entry gets no
        // reference section.
        if (pages.empty()) named[page_object(static_cast<uint32_t>(at))].erase(static_cast<uint32_t>(at));
      }
    }
    for (const auto& [page, by_position] : named) {
      std::vector<NamedClosures> closures;
      for (const auto& [position, pages] : by_position) closures.push_back(NamedClosures{position, pages});
      // Re-encoded before the id pages are placed, so their digests and places cover the new
      // references.
      replace(page, writer.page(listed_[page], PageKind::kId, 0, closures));
    }
    place(1, id_pages_end());
    encode_root();
  }

  Levels locate_step(uint16_t landblock) const override {
    std::vector<uint32_t> cell_pages, model_pages, closures;
    // Assumes release_.landblocks is sorted and holds landblock.
    const size_t i = static_cast<size_t>(
        std::lower_bound(release_.landblocks.begin(), release_.landblocks.end(), landblock) - release_.landblocks.begin());
    const ResourceNamespace portal = known_namespace(kPortalLabel);
    for (uint32_t p : release_.needs[i]) {
      if (is_cell(release_.entries[p])) cell_pages.push_back(page_object(p));
    }
    for (uint32_t model : release_.models[i]) {
      const int64_t at = release_.position_of(ResourceKey{portal, model});
      if (at >= 0) model_pages.push_back(page_object(static_cast<uint32_t>(at)));
      if (auto closure = closure_object_.find(model); closure != closure_object_.end()) {
        closures.push_back(closure->second);
      }
    }
    if (refs_ == ClosureRefs::kInLandblockPage) {
      // In (d) the cell id page itself names the closures, so they form the level right after the
      // cell pages.
      return {{0}, unique(std::move(cell_pages)), unique(std::move(closures))};
    }
    // The model pages can be asked for only once the landblock's info record
    // (content) has arrived; that wait is not an index level.
    return {{0}, unique(std::move(cell_pages)), unique(std::move(model_pages)), unique(std::move(closures))};
  }

 private:
  ClosureRefs refs_;
  std::unordered_map<uint32_t, uint32_t> closure_object_;
};

}  // namespace

size_t index_packs(const IndexLayout& layout) {
  std::set<uint32_t> packs;
  // Object 0, the root, lies in no pack and is not counted.
  for (size_t i = 1; i < layout.objects().size(); ++i) packs.insert(layout.objects()[i].pack);
  return packs.size();
}

size_t new_index_packs(const IndexLayout& before, const IndexLayout& after) {
  std::set<uint32_t> had, packs;
  for (size_t i = 1; i < before.objects().size(); ++i) had.insert(before.objects()[i].pack);
  for (size_t i = 1; i < after.objects().size(); ++i) {
    // Counts the packs of after's non-root objects that no non-root object of before uses.
    if (!had.contains(after.objects()[i].pack)) packs.insert(after.objects()[i].pack);
  }
  return packs.size();
}

uint64_t stored_size(std::span<const uint8_t> bytes) {
  auto stored = store_bytes(bytes, kDefaultPackCompressionLevel);
  // Falls back to the raw length when store_bytes gives nothing.
  return stored ? stored->bytes.size() : bytes.size();
}

uint64_t entry_bytes(const SimEntry& e, const SimLocation& at) {
  auto leb = [](uint64_t v) {
    uint64_t n = 1;
    while (v > 0x7F) {
      v >>= 7;
      ++n;
    }
    return n;
  };
  // Each leb term counts 7-bit groups, and a raw codec writes 0 for the stored length. For
  // example, size 300, a raw codec and offset 5000 give 1 + 16 + 2 + 1 + 1 + 2 = 23 bytes.
  return 1 + 16 + leb(e.size) + leb(e.codec == PackCodec::kRaw ? 0 : at.stored_length) + 1 + leb(at.offset);
}

std::unique_ptr<IndexLayout> make_id_pages(const SimRelease& release, const Placement& placement,
                                           const PageTarget& target, const IndexLayout* previous) {
  const std::string name = "(a) id pages, " + target_text(target);
  auto layout = std::make_unique<PlainIdPages>(release, placement, target, name, previous);
  // finish places the id pages and encodes the head; without it object 0 stays empty.
  layout->finish();
  return layout;
}

std::unique_ptr<IndexLayout> make_region_pages(const SimRelease& release, const Placement& placement,
                                               int side, const PageTarget& target, const IndexLayout* previous) {
  return std::make_unique<RegionLayout>(release, placement, side, target, previous);
}

std::unique_ptr<IndexLayout> make_closure_pages(const SimRelease& release, const Placement& placement,
                                                const PageTarget& target, bool named_by_landblock,
                                                const IndexLayout* previous) {
  return std::make_unique<ClosureLayout>(release, placement, target,
                                         named_by_landblock ? ClosureRefs::kInLandblockPage : ClosureRefs::kInModelPage,
                                         previous);
}

DeltaFigures measure_delta(const IndexLayout& before, const IndexLayout& after) {
  DeltaFigures out;
  out.patch.assign(after.objects().size(), 0);
  std::unordered_map<uint64_t, uint32_t> by_key;
  // emplace keeps the first object for a repeated key. Object 0 is excluded, because the head's
  // patch is handled apart.
  for (uint32_t i = 1; i < before.objects().size(); ++i) by_key.emplace(before.objects()[i].key, i);
  IndexDelta delta;
  // The head is always patched, even when unchanged.
  delta.head = make_patch(before.bytes(0), after.bytes(0));
  delta.packs = {index_pack_name(UINT32_MAX)};  // the release's new index pack
  uint64_t offset = kPackHeaderSize;
  for (uint32_t i = 1; i < after.objects().size(); ++i) {
    auto match = by_key.find(after.objects()[i].key);
    // New objects and unchanged ones get no patch, and their figure stays 0.
    if (match == by_key.end() || before.objects()[match->second].digest == after.objects()[i].digest) continue;
    const std::vector<uint8_t> patch = encode_page_patch(make_patch(before.bytes(match->second), after.bytes(i)));
    IndexObject object = object_of(patch, 0);
    // Patches are stacked in one pack in the order of after's objects, starting after the pack
    // header.
    object.offset = offset;
    offset += object.stored;
    out.patch[i] = object.stored;
    delta.pages.push_back(PagePatchRef{before.objects()[match->second].digest, PageRef{object.digest, place_of(object, 0)}});
  }
  // Pages are listed by the digest of the page they patch, not in pack order.
  std::sort(delta.pages.begin(), delta.pages.end(),
            [](const PagePatchRef& a, const PagePatchRef& b) { return a.source < b.source; });
  out.size = encode_index_delta(delta).size();
  // Encodes a delta that holds only the head's patch, to show how much of the size it takes.
  out.head_patch = encode_index_delta(IndexDelta{delta.head, {}, {}}).size();
  return out;
}

}  // namespace mosaicor
