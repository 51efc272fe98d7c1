// The paged index as the bake builds it: page bounds that stay put, pages
// and closure pages that name what they should, re-bakes that keep what is
// unchanged and a delta that rebuilds what changed.
#include "bake/paged_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "manifest/index_delta.h"

namespace mosaicor {
namespace {

// Copies n's bytes in host order into the first four bytes and sets byte 15 to salt, leaving the
// rest zero. Different ids give different prefixes, and the salt can change one digest without
// changing the id.
DigestPrefix named(uint32_t n, uint8_t salt = 0) {
  DigestPrefix d{};
  std::memcpy(d.data(), &n, sizeof(n));
  d[15] = salt;
  return d;
}

// A small release: landblocks of eor/cell records with a LandblockInfo
// each placing models, and eor/portal records, two content packs.
struct Release {
  std::vector<IndexedResource> resources;
  std::vector<DigestPrefix> packs = {named(0xAAAA), named(0xBBBB)};
  std::vector<PlacedModels> placements;
  // Maps a model's portal id to the positions in `resources` of that id and the three ids after
  // it.
  std::unordered_map<uint32_t, std::vector<size_t>> closures;

  // Only resource 0x01000005 takes the salt, so Release(0) and Release(1) differ in exactly one
  // digest and nothing else.
  explicit Release(uint8_t salt = 0, uint32_t landblocks = 40) {
    const ResourceNamespace cell = known_namespace(kCellLabel);
    const ResourceNamespace portal = known_namespace(kPortalLabel);
    // Entries follow each other in the pack, each at the previous offset plus 60. They alternate
    // between pack 0 and pack 1 by their position in `resources`.
    uint64_t offset = kPackHeaderSize;
    auto add = [&](ResourceNamespace ns, uint32_t id) {
      resources.push_back(IndexedResource{ResourceKey{ns, id}, named(id, id == 0x01000005 ? salt : 0), 100,
                                          static_cast<uint32_t>(resources.size() % 2), offset, 60, PackCodec::kZstd});
      offset += 60;
    };
    // eor/portal sorts before eor/cell: ResourceKey orders by namespace.
    std::vector<std::pair<ResourceNamespace, uint32_t>> keys;
    // 300 portal ids, 0x01000000 to 0x0100012B, which covers every closure below: the highest is
    // 0x010000FF + 3.
    for (uint32_t id = 0x01000000; id < 0x01000000 + 300; ++id) keys.emplace_back(portal, id);
    for (uint32_t lb = 0; lb < landblocks; ++lb) {
      // Landblock lb takes the high half 0xA900 + lb and ten cells: 0x100 to 0x107, 0xFFFE and
      // 0xFFFF. Landblock 0, for example, spans 0xA9000100 to 0xA900FFFF.
      const uint32_t base = (0xA900 + lb) << 16;
      for (uint32_t cell_id = 0x100; cell_id < 0x108; ++cell_id) keys.emplace_back(cell, base | cell_id);
      keys.emplace_back(cell, base | 0xFFFE);
      keys.emplace_back(cell, base | 0xFFFF);
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return ResourceKey{a.first, a.second} < ResourceKey{b.first, b.second};
    });
    for (const auto& [ns, id] : keys) add(ns, id);
    // Built after the sort, so positions match the final order of `resources`.
    std::map<uint32_t, size_t> position_of;
    for (size_t i = 0; i < resources.size(); ++i) {
      if (resources[i].key.ns == portal) position_of[resources[i].key.file_id] = i;
    }
    for (size_t i = 0; i < resources.size(); ++i) {
      // Only the 0xFFFE record of each landblock places models; its index becomes the placement's
      // entry.
      if (resources[i].key.ns != cell || (resources[i].key.file_id & 0xFFFF) != 0xFFFE) continue;
      const uint32_t lb = resources[i].key.file_id >> 16;
      // Three models per landblock, some shared with other landblocks.
      PlacedModels placed{i, {0x01000000 + lb % 50 * 5, 0x01000005 + lb % 50 * 5, 0x0100000A + lb % 50 * 5}};
      for (uint32_t model : placed.models) {
        std::vector<size_t>& closure = closures[model];
        // A model placed by several landblocks is rebuilt from scratch each time, so its closure
        // holds four positions, not a repeat per placement.
        closure.clear();
        for (uint32_t k = 0; k < 4; ++k) closure.push_back(position_of.at(model + k));
      }
      placements.push_back(placed);
    }
  }

  IndexSource source() const {
    IndexSource source;
    source.resources = resources;
    source.content_packs = packs;
    source.placements = placements;
    source.closures = closures;
    return source;
  }
};

// The index packs of a build and of what it kept, as a reader finds them.
class Reader {
 public:
  // Rebuilds the pack list the manifest would give: kept packs first, taken from `before` by
  // position, then each new pack named by the digest of its bytes.
  Reader(const BuiltIndex& built, const Reader* before = nullptr) {
    // As the manifest lists them: the kept packs, then the new ones.
    if (before != nullptr) {
      for (size_t position : built.kept_packs) {
        names_.push_back(before->names_.at(position));
        packs_.emplace(names_.back(), before->packs_.at(names_.back()));
      }
    }
    for (const std::vector<uint8_t>& file : built.new_packs) {
      const DigestPrefix name = *parse_digest_prefix(pack_digest_hex(file));
      names_.push_back(name);
      packs_.emplace(name, file);
    }
    auto head = decode_index_head(built.head);
    EXPECT_TRUE(head.has_value()) << head.error();
    head_ = *head;
  }

  const IndexHead& head() const { return head_; }

  // Decodes the whole pack and finds the entry at the ref's offset, checking that its digest
  // matches before unpacking. A ref with no entry at that offset is reported as a test failure and
  // gives empty bytes.
  std::vector<uint8_t> object(const DigestPrefix& pack, const PageRef& ref) const {
    const std::vector<uint8_t>& file = packs_.at(pack);
    auto entries = decode_pack(file);
    EXPECT_TRUE(entries.has_value());
    for (const PackEntry& e : *entries) {
      if (e.offset == ref.place.offset) {
        EXPECT_EQ(e.digest, ref.digest);
        return *unpack_entry(e, std::span(file).subspan(e.offset, e.stored_length));
      }
    }
    ADD_FAILURE() << "no entry at " << ref.place.offset;
    return {};
  }

  // ref.place.pack indexes `table`, which must be the pack table of whatever holds the ref: the
  // head's for id pages, the id page's for its closure pages.
  IndexPage page(const std::vector<DigestPrefix>& table, const PageRef& ref) const {
    auto page = decode_index_page(object(table[ref.place.pack], ref));
    EXPECT_TRUE(page.has_value()) << page.error();
    return *page;
  }

  // Every id page of the head, in order.
  std::vector<IndexPage> id_pages() const {
    std::vector<IndexPage> pages;
    for (const HeadNamespace& ns : head_.namespaces) {
      for (const PageListing& listing : ns.pages) pages.push_back(page(head_.packs, listing.page));
    }
    return pages;
  }

  // Positions in this list are what PreviousIndex records as page.pack and what kept_packs refer
  // to.
  std::vector<DigestPrefix> names_;  // the index packs, in manifest order
  std::map<DigestPrefix, std::vector<uint8_t>> packs_;
  IndexHead head_;
};

// The index of `built` as a re-bake reads it back.
PreviousIndex previous_of(const BuiltIndex& built, const Reader& reader) {
  PreviousIndex previous;
  previous.head_bytes = built.head;
  previous.head = reader.head();
  std::map<DigestPrefix, size_t> position;
  for (size_t i = 0; i < reader.names_.size(); ++i) position[reader.names_[i]] = i;
  auto add = [&](const DigestPrefix& pack, const PageRef& ref) {
    PreviousPage page;
    page.bytes = reader.object(pack, ref);
    page.key = page_key(*decode_index_page(page.bytes));
    page.pack = position.at(pack);
    page.pack_name = pack;
    page.place = ref.place;
    previous.pages.emplace(ref.digest, page);
    // The whole pack's size by position; the mostly-dead test inflates these to make kept pages a
    // small share.
    previous.pack_sizes[page.pack] = reader.packs_.at(pack).size();
  };
  for (const HeadNamespace& ns : reader.head().namespaces) {
    for (const PageListing& listing : ns.pages) {
      add(reader.head().packs[listing.page.place.pack], listing.page);
      const IndexPage page = reader.page(reader.head().packs, listing.page);
      for (const PlacedClosures& closures : page.closures) {
        for (const PageRef& ref : closures.pages) add(page.packs[ref.place.pack], ref);
      }
    }
  }
  return previous;
}

// Small targets and an 8192-byte pack size, so 40 landblocks spread over several pages and packs.
IndexBuildOptions small_pages() {
  IndexBuildOptions options;
  options.targets = {256, 512, 512};
  options.pack_size = 8192;
  return options;
}

TEST(PagedIndexTest, PagesListEveryResourceOnceAndNameTheClosuresOfWhatALandblockPlaces) {
  const Release release;
  auto built = build_index(release.source(), nullptr, small_pages());
  ASSERT_TRUE(built.has_value()) << built.error();
  // A build with no previous index has nothing to patch from and keeps no pack.
  EXPECT_FALSE(built->delta.has_value());
  EXPECT_TRUE(built->kept_packs.empty());
  const Reader reader(*built);
  // Two namespaces, eor/portal and eor/cell, in the order ResourceKey sorts them.
  ASSERT_EQ(reader.head().namespaces.size(), 2u);
  EXPECT_GT(reader.head().namespaces[0].pages.size(), 3u) << "small targets give several pages";

  std::vector<IndexEntry> listed;
  size_t closure_lists = 0;
  for (const IndexPage& page : reader.id_pages()) {
    // A landblock's records never straddle two pages.
    if (page.label == kCellLabel) {
      EXPECT_EQ(page.entries.front().file_id & 0xFFFF, 0x100u);
      EXPECT_EQ(page.entries.back().file_id & 0xFFFF, 0xFFFFu);
    }
    for (const IndexEntry& entry : page.entries) {
      listed.push_back(entry);
      // listed.size() − 1 is the running index into `resources`, which holds only if pages list
      // resources in release order with no gap or repeat.
      EXPECT_EQ(page.packs[entry.place.pack], release.packs[release.resources[listed.size() - 1].pack]);
    }
    for (const PlacedClosures& closures : page.closures) {
      ++closure_lists;
      const uint32_t landblock_info = page.entries[closures.entry].file_id;
      EXPECT_EQ(landblock_info & 0xFFFF, 0xFFFEu);
      ASSERT_EQ(closures.pages.size(), 3u);
      // The same r formula as Release, so a landblock's three closure pages name models r, r + 5
      // and r + 10 in that order.
      const uint32_t first_model = 0x01000000 + (landblock_info >> 16) % 50 * 5;
      for (size_t m = 0; m < 3; ++m) {
        const IndexPage closure = reader.page(page.packs, closures.pages[m]);
        EXPECT_EQ(closure.kind, PageKind::kClosure);
        EXPECT_EQ(closure.model, first_model + 5 * m);
        ASSERT_EQ(closure.entries.size(), 4u);
        EXPECT_EQ(closure.entries[0].file_id, closure.model);
        EXPECT_EQ(closure.entries[3].file_id, closure.model + 3);
      }
    }
  }
  // One closure list per landblock, 40 in all.
  EXPECT_EQ(closure_lists, 40u);
  ASSERT_EQ(listed.size(), release.resources.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const IndexedResource& r = release.resources[i];
    EXPECT_EQ(listed[i].file_id, r.key.file_id);
    EXPECT_EQ(listed[i].digest, r.digest);
    EXPECT_EQ(std::tie(listed[i].place.offset, listed[i].place.stored_length, listed[i].place.size),
              std::tie(r.offset, r.stored_length, r.size));
  }
  // Built again, the same bytes.
  auto again = build_index(release.source(), nullptr, small_pages());
  EXPECT_EQ(again->head, built->head);
  EXPECT_EQ(again->new_packs, built->new_packs);
}

TEST(PagedIndexTest, BoundsStayWhereTheyWereWhenALandblockGoesElsewhere) {
  const Release release;
  // The first cut has no modulus to keep; the second reuses the first's, which is what lets bounds
  // stay put.
  const IdPageCuts cuts = cut_id_pages(release.resources, small_pages().targets, {});
  std::vector<IndexedResource> fewer;
  for (const IndexedResource& r : release.resources) {
    // Drops the ten cell records of landblock 0xA914 and keeps every portal record.
    if (r.key.label() != kCellLabel || (r.key.file_id >> 16) != 0xA914) fewer.push_back(r);
  }
  const IdPageCuts again = cut_id_pages(fewer, small_pages().targets, cuts.modulus);
  auto first_ids = [](const IdPageCuts& cut, std::span<const IndexedResource> resources) {
    std::set<std::pair<std::string, uint32_t>> ids;
    for (const IdPageCut& page : cut.pages) {
      ids.emplace(std::string(resources[page.begin].key.label()), resources[page.begin].key.file_id);
      // No page mixes namespaces.
      for (size_t p = page.begin + 1; p < page.end; ++p) EXPECT_EQ(resources[p].key.ns, resources[page.begin].key.ns);
    }
    return ids;
  };
  const auto before = first_ids(cuts, release.resources), after = first_ids(again, fewer);
  std::vector<std::pair<std::string, uint32_t>> moved;
  // Bounds present in only one of the two cuts; at most the one that began at the removed
  // landblock may differ.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(moved));
  EXPECT_LE(moved.size(), 1u) << "only the removed landblock's own bound may go";
  EXPECT_GT(before.size(), 10u);
}

TEST(PagedIndexTest, ARebakeKeepsUnchangedPagesAndItsDeltaRebuildsTheChangedOnes) {
  // The two releases differ only in the digest of 0x01000005.
  const Release first(0), second(1);
  auto built = build_index(first.source(), nullptr, small_pages());
  ASSERT_TRUE(built.has_value()) << built.error();
  const Reader first_reader(*built);
  const PreviousIndex previous = previous_of(*built, first_reader);

  // Unchanged: nothing new but the delta, which changes nothing.
  auto same = build_index(first.source(), &previous, small_pages());
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(same->new_packs.empty());
  EXPECT_EQ(same->head, built->head);
  // Every page was kept, and the delta exists but holds no page patches.
  EXPECT_EQ(same->pages_kept, same->pages);
  ASSERT_TRUE(same->delta.has_value());
  EXPECT_TRUE(decode_index_delta(*same->delta)->pages.empty());

  // One portal resource changed: its id page, one closure page and the id
  // pages of the landblocks that place that model change; the rest stays.
  auto next = build_index(second.source(), &previous, small_pages());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_LE(next->new_packs.size(), 2u);
  EXPECT_FALSE(next->kept_packs.empty());
  // Three or four pages change: the portal id page holding 0x01000005, its closure page, and the
  // cell id pages of landblocks 0xA924 and 0xA925, which may share one page.
  EXPECT_GE(next->pages - next->pages_kept, 3u);
  EXPECT_LE(next->pages - next->pages_kept, 4u);
  const Reader next_reader(*next, &first_reader);
  const PreviousIndex after = previous_of(*next, next_reader);
  // Distinct digests equal the page count, so no two pages of the new index are byte-identical.
  EXPECT_EQ(after.pages.size(), next->pages);

  ASSERT_TRUE(next->delta.has_value());
  auto delta = decode_index_delta(*next->delta);
  ASSERT_TRUE(delta.has_value()) << delta.error();
  // Patching the old head gives the new head byte for byte.
  EXPECT_EQ(apply_patch(delta->head, built->head), next->head);
  EXPECT_EQ(delta->pages.size(), next->pages - next->pages_kept);
  for (const PagePatchRef& ref : delta->pages) {
    auto patch = decode_page_patch(next_reader.object(delta->packs[ref.patch.place.pack], ref.patch));
    ASSERT_TRUE(patch.has_value()) << patch.error();
    // Each patch rebuilds its target from the bytes of the previous page it names as source, and
    // the result must equal the target as read from the new packs.
    auto rebuilt = apply_patch(*patch, previous.pages.at(ref.source).bytes);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    ASSERT_TRUE(after.pages.contains(patch->target));
    EXPECT_EQ(*rebuilt, after.pages.at(patch->target).bytes);
  }
}

// An unchanged re-bake keeps the index without building it: what it keeps
// is what building it again gives, and the id pages tell a change apart.
TEST(PagedIndexTest, AnIndexKeptWholeIsTheOneARebuildGivesAndIdPagesTellAChange) {
  const Release first(0);
  auto built = build_index(first.source(), nullptr, small_pages());
  ASSERT_TRUE(built.has_value()) << built.error();
  const Reader reader(*built);
  const PreviousIndex previous = previous_of(*built, reader);
  auto same = build_index(first.source(), &previous, small_pages());
  ASSERT_TRUE(same.has_value()) << same.error();
  // Positions 0 to n − 1: every pack of the first build kept.
  std::vector<size_t> all(built->new_packs.size());
  std::iota(all.begin(), all.end(), 0);
  // Keeping the old head with all its packs must give the same head, delta and kept list as
  // rebuilding on unchanged input.
  const BuiltIndex kept = keep_index(built->head, all, same->pages);
  EXPECT_EQ(kept.head, same->head);
  EXPECT_EQ(kept.delta, same->delta);
  EXPECT_EQ(kept.kept_packs, same->kept_packs);
  EXPECT_TRUE(kept.new_packs.empty());

  // Each id page lists its run of resources exactly; any difference is seen.
  const IndexPage page = reader.id_pages().front();
  const auto begin = std::find_if(first.resources.begin(), first.resources.end(),
                                  [&](const IndexedResource& r) { return r.key.label() == page.label; });
  // The first id page begins at its namespace's first resource, so its run is that many resources
  // from there.
  const std::span<const IndexedResource> run = std::span(begin, first.resources.end()).first(page.entries.size());
  EXPECT_TRUE(page_lists(page, page.label, run, first.packs));
  // A wrong label, one resource short and the two packs swapped must each fail the comparison.
  EXPECT_FALSE(page_lists(page, "eor/other", run, first.packs));
  EXPECT_FALSE(page_lists(page, page.label, run.first(run.size() - 1), first.packs));
  const std::vector<DigestPrefix> other_packs = {first.packs[1], first.packs[0]};
  EXPECT_FALSE(page_lists(page, page.label, run, other_packs));
  const std::vector<std::function<void(IndexedResource&)>> changes = {
      [](IndexedResource& r) { r.digest[0] ^= 1; },      [](IndexedResource& r) { r.offset += 60; },
      [](IndexedResource& r) { r.stored_length += 1; },  [](IndexedResource& r) { r.size += 1; },
      [](IndexedResource& r) { r.codec = PackCodec::kRaw; }, [](IndexedResource& r) { r.key.file_id += 1; },
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<IndexedResource> changed(run.begin(), run.end());
    // One field of the middle resource at a time: digest, offset, stored length, size, codec or
    // id.
    changes[c](changed[changed.size() / 2]);
    EXPECT_FALSE(page_lists(page, page.label, changed, first.packs));
  }
}

TEST(PagedIndexTest, IndexPacksMostlyDeadAreNotKeptAndTheIndexIsWrittenAnew) {
  const Release first(0), second(1);
  auto built = build_index(first.source(), nullptr, small_pages());
  ASSERT_TRUE(built.has_value()) << built.error();
  const Reader first_reader(*built);
  PreviousIndex previous = previous_of(*built, first_reader);
  // Tripling every pack's size makes the live pages a small share of each pack, so none is kept
  // and no page with it.
  for (auto& [position, size] : previous.pack_sizes) size *= 3;
  auto next = build_index(second.source(), &previous, small_pages());
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(next->kept_packs.empty());
  EXPECT_EQ(next->pages_kept, 0u);
  const Reader next_reader(*next);
  // Written anew, the index has as many id pages as a build with no previous index.
  EXPECT_EQ(next_reader.id_pages().size(), Reader(*build_index(second.source(), nullptr, small_pages())).id_pages().size());
  ASSERT_TRUE(next->delta.has_value());
  // Even with nothing kept, the delta still patches the old head into the new one.
  EXPECT_EQ(apply_patch(decode_index_delta(*next->delta)->head, built->head), next->head);
}

}  // namespace
}  // namespace mosaicor
