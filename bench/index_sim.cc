#include "bench/index_sim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "common/byte_writer.h"

namespace mosaicor {
namespace {

constexpr uint64_t kIndexPackSize = 4u << 20;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t label_tag(std::string_view label) {
  uint64_t h = 1469598103934665603ull;
  for (char c : label) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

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

DigestPrefix digest_of(std::span<const uint8_t> bytes) {
  const Sha256Digest d = sha256(bytes);
  DigestPrefix out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// Lays objects into index packs as a bake would, to give each a location.
// A first bake fills packs of 4 MiB. A re-bake leaves every object whose
// bytes the release before it has where it was, and writes every other one
// into one new pack.
class IndexPacks {
 public:
  explicit IndexPacks(const IndexLayout* previous) {
    if (previous == nullptr) return;
    for (size_t i = 1; i < previous->objects().size(); ++i) {
      const IndexObject& o = previous->objects()[i];
      had_.emplace(o.digest, Where{o.pack, o.offset});
      pack_ = std::max(pack_, o.pack + 1);
    }
    one_pack_ = true;
  }

  struct Where {
    uint32_t pack;
    uint64_t offset;
  };
  Where place(const IndexObject& object) {
    if (auto it = had_.find(object.digest); it != had_.end()) {
      used_.insert(it->second.pack);
      return it->second;
    }
    const Where at{pack_, size_};
    used_.insert(pack_);
    size_ += object.stored;
    if (!one_pack_ && size_ >= kIndexPackSize) {
      ++pack_;
      size_ = kPackHeaderSize;
    }
    return at;
  }
  size_t packs() const { return used_.size(); }

 private:
  std::unordered_map<DigestPrefix, Where, DigestPrefixHash> had_;
  std::set<uint32_t> used_;
  uint32_t pack_ = 0;
  uint64_t size_ = kPackHeaderSize;
  bool one_pack_ = false;
};

// One entry as pages and deltas write it; `local` numbers its pack in the
// object's own pack table.
void write_entry(ByteWriter& out, const SimEntry& e, const SimLocation& at, uint32_t previous_id,
                 uint64_t local) {
  out.leb128(e.key.file_id - previous_id)
      .bytes(e.digest)
      .leb128(e.size)
      .leb128(e.codec == PackCodec::kRaw ? 0 : at.stored_length)
      .leb128(local)
      .leb128(at.offset);
}

// Writes the entries of pages: a table of the packs they lie in (by name,
// so that a page does not change when the manifest's pack list does), then
// per namespace its entries by id.
class PageWriter {
 public:
  PageWriter(const SimRelease& release, const Placement& placement)
      : release_(release), placement_(placement) {}

  // `positions` sorted by key.
  std::vector<uint8_t> page(std::span<const uint32_t> positions, std::span<const uint8_t> extra = {}) {
    std::vector<uint32_t> packs;
    for (uint32_t p : positions) packs.push_back(placement_.at[p].pack);
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    ByteWriter out;
    out.text("QMIP").u8(1).u8(0).u16(0).leb128(packs.size());
    for (uint32_t pack : packs) out.bytes(placement_.pack_names[pack]);
    size_t i = 0;
    std::vector<std::pair<size_t, size_t>> sections;
    while (i < positions.size()) {
      size_t j = i;
      while (j < positions.size() &&
             release_.entries[positions[j]].key.ns == release_.entries[positions[i]].key.ns) {
        ++j;
      }
      sections.emplace_back(i, j);
      i = j;
    }
    out.leb128(sections.size());
    for (auto [begin, end] : sections) {
      const std::string_view label = release_.entries[positions[begin]].key.label();
      out.leb128(label.size()).text(label).leb128(end - begin);
      uint32_t previous = 0;
      for (size_t k = begin; k < end; ++k) {
        const SimEntry& e = release_.entries[positions[k]];
        const SimLocation& at = placement_.at[positions[k]];
        const auto local = std::lower_bound(packs.begin(), packs.end(), at.pack) - packs.begin();
        write_entry(out, e, at, previous, static_cast<uint64_t>(local));
        previous = e.key.file_id;
      }
    }
    out.bytes(extra);
    return out.take();
  }

 private:
  const SimRelease& release_;
  const Placement& placement_;
};

// A reference to an object from its parent: digest and location.
void write_ref(ByteWriter& out, const IndexObject& object) {
  out.bytes(object.digest).leb128(object.pack).leb128(object.offset).leb128(object.stored).leb128(object.size);
}

IndexObject object_of(std::span<const uint8_t> bytes, uint64_t key) {
  return IndexObject{bytes.size(), stored_size(bytes), digest_of(bytes), key};
}

// The id pages of a release, shared by every layout.
struct IdPages {
  std::vector<std::vector<uint32_t>> pages;   // positions, by key
  std::vector<uint64_t> keys;                 // namespace and first group
  std::vector<uint32_t> page_of;              // per position
};

uint64_t target_of(const SimEntry& e, const PageTarget& target) {
  if (is_cell(e)) return target.cell;
  if (e.key.label() == kPortalLabel) return target.portal;
  return target.other;
}

IdPages cut_id_pages(const SimRelease& release, const Placement& placement, const PageTarget& target) {
  // Per namespace, the mean bytes of a group sets how rarely a bound falls:
  // a power of two, so that a revision does not move it.
  std::map<std::string_view, std::pair<uint64_t, uint64_t>> bytes_and_groups;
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
    const SimEntry probe{ResourceKey{known_namespace(label == kCellLabel ? kCellLabel : label == kPortalLabel ? kPortalLabel : kLocalLabel), 0}};
    const double wanted = static_cast<double>(target_of(probe, target)) / mean;
    uint64_t k = 1;
    while (static_cast<double>(k * 2) <= wanted * 1.41) k *= 2;
    every[label] = k;
  }
  IdPages out;
  out.page_of.resize(release.entries.size());
  uint64_t page_bytes = 0;
  for (size_t i = 0; i < release.entries.size(); ++i) {
    const SimEntry& e = release.entries[i];
    const bool new_ns = i == 0 || release.entries[i - 1].key.ns != e.key.ns;
    const bool new_group = new_ns || group_of(release.entries[i - 1]) != group_of(e);
    const uint64_t tag = label_tag(e.key.label());
    const bool bound = new_ns || (new_group && mix(tag ^ group_of(e)) % every[e.key.label()] == 0) ||
                       (new_group && page_bytes >= 4 * target_of(e, target));
    if (bound) {
      out.pages.emplace_back();
      out.keys.push_back(mix(tag ^ (uint64_t{group_of(e)} << 8)));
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
      : release_(release), name_(std::move(name)), cut_(cut_id_pages(release, placement, target)),
        packs_(previous) {
    objects_.emplace_back();  // the root, encoded last
    listed_.emplace_back();
    PageWriter writer(release, placement);
    for (size_t i = 0; i < cut_.pages.size(); ++i) {
      add(writer.page(cut_.pages[i]), cut_.keys[i], cut_.pages[i]);
    }
  }

  std::string name() const override { return name_; }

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

 protected:
  uint32_t add(std::span<const uint8_t> bytes, uint64_t key, std::vector<uint32_t> positions,
               bool in_root = true) {
    in_root_.push_back(in_root);
    objects_.push_back(object_of(bytes, key));
    objects_.back().named_by_root = in_root;
    listed_.push_back(std::move(positions));
    return static_cast<uint32_t>(objects_.size() - 1);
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

  uint32_t page_object(uint32_t position) const { return 1 + cut_.page_of[position]; }

  static std::vector<uint32_t> unique(std::vector<uint32_t> objects) {
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    return objects;
  }

  // The root: the index packs, then per object its key's first id (or
  // region), digest and location.
  void encode_root() {
    ByteWriter out;
    out.text("QMIR").u8(1).u8(0).u16(0).leb128(packs_.packs());
    for (uint32_t i = 0; i < packs_.packs(); ++i) out.bytes(digest_of(std::span(reinterpret_cast<const uint8_t*>(&i), 4)));
    out.leb128(std::count(in_root_.begin(), in_root_.end(), true));
    for (size_t i = 1; i < objects_.size(); ++i) {
      if (!in_root_[i - 1]) continue;
      const std::vector<uint32_t>& positions = listed_[i];
      out.leb128(positions.empty() ? 0 : release_.entries[positions.front()].key.file_id & 0xFFFF);
      write_ref(out, objects_[i]);
    }
    const std::vector<uint8_t> bytes = out.take();
    objects_[0] = object_of(bytes, 0);
  }

  const SimRelease& release_;
  std::string name_;
  IdPages cut_;
  std::vector<bool> in_root_;  // per object after the root
  std::vector<std::vector<uint32_t>> listed_;
  IndexPacks packs_;
};

class PlainIdPages : public IdPageLayout {
 public:
  using IdPageLayout::IdPageLayout;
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
    name_ = fmt_name(side, target);
    std::map<uint32_t, std::vector<uint32_t>> regions;
    for (size_t i = 0; i < release.landblocks.size(); ++i) {
      std::vector<uint32_t>& r = regions[region_of(release.landblocks[i])];
      r.insert(r.end(), release.needs[i].begin(), release.needs[i].end());
    }
    PageWriter writer(release, placement);
    for (auto& [region, positions] : regions) {
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      region_object_[region] = add(writer.page(positions), 0xFFFF'0000'0000'0000ull | region, positions);
    }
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
    PageWriter writer(release, placement);
    const ResourceNamespace portal = known_namespace(kPortalLabel);
    const ResourceNamespace cell = known_namespace(kCellLabel);
    // Closure pages first; the id pages that name them (digest and
    // location) grow by a section of references and are encoded again.
    std::vector<uint32_t> models;
    for (const auto& [model, closure] : release.closure) models.push_back(model);
    std::sort(models.begin(), models.end());
    for (uint32_t model : models) {
      std::vector<uint32_t> positions = release.closure.at(model);
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      closure_object_[model] =
          add(writer.page(positions), 0xFFFE'0000'0000'0000ull | model, positions, /*in_root=*/false);
    }
    place(id_pages_end(), static_cast<uint32_t>(objects_.size()));
    std::map<uint32_t, std::vector<uint32_t>> refs_by_page;  // id page -> closure pages, in order
    if (refs == ClosureRefs::kInModelPage) {
      for (uint32_t model : models) {
        const int64_t at = release.position_of(ResourceKey{portal, model});
        if (at >= 0) refs_by_page[page_object(static_cast<uint32_t>(at))].push_back(closure_object_.at(model));
      }
    } else {
      for (size_t i = 0; i < release.landblocks.size(); ++i) {
        if (release.models[i].empty()) continue;
        const size_t first = release.first_at_or_after(ResourceKey{cell, uint32_t{release.landblocks[i]} << 16});
        std::vector<uint32_t>& page_refs = refs_by_page[page_object(static_cast<uint32_t>(first))];
        page_refs.push_back(UINT32_MAX);  // a landblock's list starts
        for (uint32_t model : release.models[i]) page_refs.push_back(closure_object_.at(model));
      }
    }
    for (auto& [page, page_refs] : refs_by_page) {
      ByteWriter extra;
      extra.leb128(page_refs.size());
      for (uint32_t object : page_refs) {
        if (object == UINT32_MAX) {
          extra.leb128(1).leb128(4);  // a landblock (as a delta) and its model count
          continue;
        }
        extra.leb128(300);  // the model's id, as a delta
        write_ref(extra, objects_[object]);
      }
      const std::vector<uint8_t> bytes = writer.page(listed_[page], extra.buffer());
      objects_[page] = object_of(bytes, objects_[page].key);  // named by the root, as before
    }
    place(1, id_pages_end());
    encode_root();
  }

  Levels locate_step(uint16_t landblock) const override {
    std::vector<uint32_t> cell_pages, model_pages, closures;
    const size_t i = static_cast<size_t>(
        std::lower_bound(release_.landblocks.begin(), release_.landblocks.end(), landblock) - release_.landblocks.begin());
    const ResourceNamespace portal = known_namespace(kPortalLabel);
    for (uint32_t p : release_.needs[i]) {
      if (is_cell(release_.entries[p])) cell_pages.push_back(page_object(p));
    }
    for (uint32_t model : release_.models[i]) {
      const int64_t at = release_.position_of(ResourceKey{portal, model});
      if (at >= 0) model_pages.push_back(page_object(static_cast<uint32_t>(at)));
      closures.push_back(closure_object_.at(model));
    }
    if (refs_ == ClosureRefs::kInLandblockPage) {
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
  for (size_t i = 1; i < layout.objects().size(); ++i) packs.insert(layout.objects()[i].pack);
  return packs.size();
}

size_t new_index_packs(const IndexLayout& before, const IndexLayout& after) {
  std::set<uint32_t> had, packs;
  for (size_t i = 1; i < before.objects().size(); ++i) had.insert(before.objects()[i].pack);
  for (size_t i = 1; i < after.objects().size(); ++i) {
    if (!had.contains(after.objects()[i].pack)) packs.insert(after.objects()[i].pack);
  }
  return packs.size();
}

uint64_t stored_size(std::span<const uint8_t> bytes) {
  auto stored = store_bytes(bytes, kDefaultPackCompressionLevel);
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
  return 1 + 16 + leb(e.size) + leb(e.codec == PackCodec::kRaw ? 0 : at.stored_length) + 1 + leb(at.offset);
}

std::unique_ptr<IndexLayout> make_id_pages(const SimRelease& release, const Placement& placement,
                                           const PageTarget& target, const IndexLayout* previous) {
  const std::string name = "(a) id pages, " + target_text(target);
  auto layout = std::make_unique<PlainIdPages>(release, placement, target, name, previous);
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

IndexDelta make_delta(const SimRelease& before_release, const Placement& before_placement,
                      const IndexLayout& before, const SimRelease& after_release,
                      const Placement& after_placement, const IndexLayout& after) {
  IndexDelta delta;
  delta.patch.assign(after.objects().size(), 0);
  std::unordered_map<uint64_t, uint32_t> by_key;
  for (uint32_t i = 1; i < before.objects().size(); ++i) by_key.emplace(before.objects()[i].key, i);
  // What an entry says, to tell a changed one.
  struct Said {
    DigestPrefix digest;
    DigestPrefix pack;
    uint64_t offset;
    bool operator==(const Said&) const = default;
  };
  auto said = [](const SimRelease& r, const Placement& pl, uint32_t p) {
    return Said{r.entries[p].digest, pl.pack_names[pl.at[p].pack], pl.at[p].offset};
  };
  ByteWriter out;
  out.text("QMID").u8(1).u8(0).u16(0);
  uint64_t root_changes = 0;
  for (uint32_t i = 1; i < after.objects().size(); ++i) {
    const IndexObject& object = after.objects()[i];
    auto match = by_key.find(object.key);
    if (match != by_key.end() && before.objects()[match->second].digest == object.digest) continue;
    if (object.named_by_root) {
      const size_t root_before = out.size();
      out.leb128(i).bytes(object.digest).leb128(object.pack).leb128(object.offset).leb128(object.stored).leb128(object.size);
      root_changes += out.size() - root_before;  // the root's new reference
    }
    if (match == by_key.end()) continue;  // a new object: fetched whole
    const size_t patch_start = out.size();
    std::map<ResourceKey, Said> old;
    for (uint32_t p : before.listed(match->second)) {
      old.emplace(before_release.entries[p].key, said(before_release, before_placement, p));
    }
    std::vector<uint32_t> changed;
    for (uint32_t p : after.listed(i)) {
      auto it = old.find(after_release.entries[p].key);
      const bool same = it != old.end() && it->second == said(after_release, after_placement, p);
      if (it != old.end()) old.erase(it);
      if (!same) changed.push_back(p);
    }
    // What is left of `old` was dropped: its ids, as deltas.
    out.leb128(old.size());
    uint32_t previous = 0;
    for (const auto& [key, unused] : old) {
      out.leb128(key.file_id - previous);
      previous = key.file_id;
    }
    // The new and changed entries, their packs named in a table of their own.
    std::vector<uint32_t> packs;
    for (uint32_t p : changed) packs.push_back(after_placement.at[p].pack);
    std::sort(packs.begin(), packs.end());
    packs.erase(std::unique(packs.begin(), packs.end()), packs.end());
    out.leb128(packs.size());
    for (uint32_t pack : packs) out.bytes(after_placement.pack_names[pack]);
    out.leb128(changed.size());
    previous = 0;
    for (uint32_t p : changed) {
      const SimEntry& e = after_release.entries[p];
      const auto local = std::lower_bound(packs.begin(), packs.end(), after_placement.at[p].pack) - packs.begin();
      write_entry(out, e, after_placement.at[p], previous, static_cast<uint64_t>(local));
      previous = e.key.file_id;
    }
    delta.patch[i] = stored_size(std::span(out.buffer()).subspan(patch_start));
  }
  delta.patch[0] = root_changes;  // the root is rebuilt from the references above
  const std::vector<uint8_t> bytes = out.take();
  delta.size = bytes.size();
  delta.stored = stored_size(bytes);
  return delta;
}

}  // namespace mosaicor
