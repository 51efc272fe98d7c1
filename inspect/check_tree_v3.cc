/*
 * Checks a schema 3 published tree against its manifest and fills `report` with counts and
 * problems. `run` fetches the boot pack whole, then reads each pack's index by ranges and verifies
 * its entries, all of them or a sample, and keeps every pack's entries by offset in `indexes_`.
 * The namespace catalogs, the index pages and the delta patches are then matched against those
 * maps, so the packs must be checked first. Each problem is recorded through `problem`, named by
 * relative path or by the transport's location.
 */
#include "inspect/check_tree_v3.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <fmt/format.h>

#include "client/pack_reader.h"
#include "common/quote.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/entry_unpacker.h"
#include "manifest/index_delta.h"
#include "manifest/index_pages.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

// A view of the string's bytes, not a copy: it stays valid only while `text` lives and is not
// changed.
std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Holds references to the transport, options and report, so it must not outlive them; one checker
// serves one manifest.
class TreeCheckerV3 {
 public:
  TreeCheckerV3(Transport& transport, const CheckOptions& options, TreeCheck& report)
      : transport_(transport), options_(options), report_(report) {}

  // The steps run in order: `check_pack` fills `indexes_`, which the catalog, index and delta
  // checks then read. `namespaces` starts as the manifest's count, and `check_index` replaces it
  // with the head's count when the head decodes.
  void run(const ManifestV3& m) {
    report_.manifest_version = 3;
    report_.release = m.release;
    report_.namespaces = m.namespaces.size();
    report_.packs = m.packs.size();
    report_.boot_pack_size = m.boot_pack.size;
    uint64_t listed = 0;
    // Sums every file the manifest names, which extends the transport's time allowance only when
    // the options set no deadline.
    for (const PublishedFile& file : named_files(m)) listed += file.size;
    allow_time_for(transport_, options_, listed);
    // Only the boot pack's size and digest are checked, so the returned bytes are dropped.
    fetch_listed(m.boot_pack);
    // Sized before the loop, so a pack whose index cannot be read keeps an empty map, which later
    // checks take to mean its problem is already reported.
    indexes_.resize(m.packs.size());
    for (size_t i = 0; i < m.packs.size(); ++i) check_pack(m.packs[i], indexes_[i]);
    for (const NamespaceListing& listing : m.namespaces) check_catalog(m, listing);
    if (m.index) check_index(m);
  }

 private:
  // The relative path by default, or the transport's location (a URL) when `name_by_location` is
  // set.
  std::string where(std::string_view relative) const {
    return options_.name_by_location ? transport_.locate(relative) : std::string(relative);
  }
  void problem(std::string_view relative, std::string_view text) {
    report_.problems.push_back(fmt::format("{}: {}", quoted_form(where(relative)), text));
  }

  // The whole file, when it has the listed size and digest.
  std::optional<std::string> fetch_listed(const PublishedFile& file) {
    // The checks run in order and stop at the first failure, so each file gets at most one
    // problem; a 10-byte file listed as 12 bytes is reported as "10 bytes, but the manifest lists
    // 12" and is never digested.
    auto fetched = transport_.fetch(file.url);
    if (!fetched) {
      problem(file.url, fmt::format("cannot be read: {}", fetched.error().cause()));
      return std::nullopt;
    }
    if (fetched->bytes.size() != file.size) {
      problem(file.url, fmt::format("{} bytes, but the manifest lists {}", fetched->bytes.size(), file.size));
      return std::nullopt;
    }
    if (const std::string digest = sha256_hex(as_span(fetched->bytes)); digest != file.sha256) {
      problem(file.url, fmt::format("SHA-256 {}, but the manifest lists {}", digest, file.sha256));
      return std::nullopt;
    }
    return std::move(fetched->bytes);
  }

  // The pack's index read by ranges: the footer, then the index it
  // announces; with the bytes from the index's start to the end.
  struct ReadIndex {
    std::vector<PackEntry> entries;
    std::string tail;
    uint64_t index_offset = 0;
  };
  std::optional<ReadIndex> fetch_index(const PublishedFile& pack) {
    // Without this guard, `pack.size - kPackFooterSize` below would wrap around to a huge unsigned
    // offset.
    if (pack.size < kPackFooterSize) {
      problem(pack.url, fmt::format("{} bytes cannot hold a pack footer", pack.size));
      return std::nullopt;
    }
    auto footer_bytes = transport_.fetch_range(pack.url, pack.size - kPackFooterSize, kPackFooterSize);
    if (!footer_bytes) {
      problem(pack.url, fmt::format("cannot be read: {}", footer_bytes.error().cause()));
      return std::nullopt;
    }
    // Ranges alone never see bytes past the listed end, which a client that
    // trusts the file's own size would.
    if (footer_bytes->file_size && *footer_bytes->file_size != pack.size) {
      problem(pack.url, fmt::format("{} bytes, but the manifest lists {}", *footer_bytes->file_size, pack.size));
      return std::nullopt;
    }
    // The footer is decoded together with the listed size of the pack.
    auto footer = decode_pack_footer(as_span(footer_bytes->bytes), pack.size);
    if (!footer) {
      problem(pack.url, footer.error());
      return std::nullopt;
    }
    // The second read starts where the footer says the index begins and runs to the end of the
    // file; it is kept whole so the full scan can finish the digest without fetching these bytes
    // again.
    auto tail = transport_.fetch_range(pack.url, pack.size - footer->tail_size(), footer->tail_size());
    if (!tail) {
      problem(pack.url, fmt::format("cannot be read: {}", tail.error().cause()));
      return std::nullopt;
    }
    auto index = decode_pack_index(as_span(tail->bytes), *footer);
    if (!index) {
      problem(pack.url, index.error());
      return std::nullopt;
    }
    // `index_offset` marks the end of the entry area, which is where the streamed scan stops.
    return ReadIndex{std::move(*index), std::move(tail->bytes), footer->index_offset};
  }

  // Every pack draws from the same generator, seeded once, so the same seed and manifest give the
  // same samples in the same order.
  std::vector<size_t> pick(size_t count) { return pick_sample(count, options_.sample, random_); }

  // An entry counts toward `shard_files` only when its verdict passes; otherwise it becomes a
  // problem named by the entry's offset.
  void judge_entry(const PublishedFile& pack, const PackEntry& entry,
                   const std::expected<void, std::string>& verdict) {
    if (!verdict) return problem(pack.url, fmt::format("entry at offset {}: {}", entry.offset, verdict.error()));
    ++report_.shard_files;
  }

  // Packs are read as clients read them, by ranges, never whole: without a
  // sample the entry area streams past in ranges of kMaxMergedRange bytes,
  // every entry unpacked on the way and the whole file digested; with one,
  // only the sampled entries are fetched, each by its own range.
  void check_pack(const PublishedFile& pack, std::map<uint64_t, PackEntry>& by_offset) {
    std::optional<ReadIndex> read = fetch_index(pack);
    if (!read) return;
    const std::vector<PackEntry>& index = read->entries;
    for (const PackEntry& entry : index) by_offset.emplace(entry.offset, entry);
    if (options_.sample) {
      for (size_t i : pick(index.size())) {
        const PackEntry& entry = index[i];
        // An entry that claims too much is not fetched at all.
        if (auto claims = check_entry_claims(entry.size, entry.stored_length); !claims) {
          judge_entry(pack, entry, claims);
          continue;
        }
        // The sink accepts all output: only whether the stored bytes unpack and what `finish`
        // returns decide the verdict.
        EntryUnpacker unpacker(entry, [](std::span<const uint8_t>) {
          return std::expected<void, std::string>();
        });
        // When `feed` fails, the callback aborts the read, so `fetched` fails as well; `damage`
        // records that the fault lies in the entry, which is then judged as damaged rather than
        // reported as unreadable.
        std::optional<std::string> damage;
        auto fetched = transport_.read_range(
            pack.url, entry.offset, entry.stored_length,
            [&](std::span<const uint8_t> stored) -> ClientResult<void> {
              if (auto fed = unpacker.feed(stored); !fed) {
                damage = fed.error();
                return std::unexpected(ClientError::malformed(fed.error()));
              }
              return {};
            });
        // A pure transport failure is reported on its own, and the entry is neither judged nor
        // counted.
        if (!fetched && !damage) {
          problem(pack.url, fmt::format("cannot be read: {}", fetched.error().cause()));
          continue;
        }
        judge_entry(pack, entry,
                    damage ? std::expected<void, std::string>(std::unexpected(*damage))
                           : unpacker.finish());
      }
      // A sampled pack skips the header check and the whole-file digest, since not all of its
      // bytes are read.
      return;
    }
    Sha256Stream digest;
    // The stream unpacks entries as bytes arrive and calls `judge_entry` for each one it
    // completes.
    PackEntryStream entries(index, [&](const PackEntry& entry, std::expected<void, std::string> verdict) {
      judge_entry(pack, entry, verdict);
    });
    // Fixed-size ranges up to `index_offset`: with an entry area of 2.5 × kMaxMergedRange, the
    // reads start at 0, M and 2M, with lengths M, M and M/2.
    for (uint64_t offset = 0; offset < read->index_offset; offset += kMaxMergedRange) {
      const uint64_t length = std::min(kMaxMergedRange, read->index_offset - offset);
      auto fetched = transport_.read_range(pack.url, offset, length,
                                           [&](std::span<const uint8_t> bytes) -> ClientResult<void> {
                                             digest.update(bytes);
                                             entries.feed(bytes);
                                             return {};
                                           });
      // A failed range ends this pack's check: there is no header check and no digest, and entries
      // already judged stay counted.
      if (!fetched) return problem(pack.url, fmt::format("cannot be read: {}", fetched.error().cause()));
    }
    // The header is known only after the stream has consumed the pack's first bytes, so it is
    // checked after the loop.
    if (auto header = check_pack_header(entries.header()); !header) return problem(pack.url, header.error());
    // The entry area followed by the tail, which begins at `index_offset`, is the whole file, so
    // the digest covers every byte in order.
    digest.update(read->tail);
    if (const std::string actual = hex_lower(digest.finish()); actual != pack.sha256) {
      problem(pack.url, fmt::format("SHA-256 {}, but the manifest lists {}", actual, pack.sha256));
    }
  }

  // The catalog must be fetched whole, decode, and count exactly the manifest's packs before any
  // entry is counted or compared. Each entry must then match its pack's index entry at the same
  // offset in digest, stored length, size and codec.
  void check_catalog(const ManifestV3& m, const NamespaceListing& listing) {
    const std::optional<std::string> file = fetch_listed(listing.catalog);
    if (!file) return;
    auto catalog = decode_packed_catalog(as_span(*file));
    if (!catalog) return problem(listing.catalog.url, catalog.error());
    if (catalog->pack_count != m.packs.size()) {
      return problem(listing.catalog.url, fmt::format("counts {} packs, but the manifest lists {}",
                                                       catalog->pack_count, m.packs.size()));
    }
    report_.listed_resources += catalog->entries.size();
    for (const PackedCatalogEntry& entry : catalog->entries) {
      const auto& index = indexes_[entry.pack];
      auto it = index.find(entry.offset);
      // A pack that could not be read is reported already.
      if (index.empty()) continue;
      if (it == index.end() || it->second.digest != entry.digest ||
          it->second.stored_length != entry.stored_length || it->second.size != entry.size ||
          it->second.codec != entry.codec) {
        problem(listing.catalog.url,
                fmt::format("{} does not match an entry of {} at offset {}",
                            quoted_form(format_shard_key(listing.label, entry.file_id)),
                            quoted_form(m.packs[entry.pack].url), entry.offset));
      }
    }
  }

  // Catalog version 3: the head, every page it names and every closure
  // page those name, each the entry of an index pack it claims to be, with
  // entries that match their packs' indexes; the delta and every page
  // patch it names, which must yield pages of this index.
  void check_index(const ManifestV3& m) {
    // Maps each pack's digest prefix to its position in the manifest. A pack whose `sha256` does
    // not parse is left out, so objects that name it are reported as lying in an unlisted pack;
    // for duplicate prefixes, `emplace` keeps the first.
    std::map<DigestPrefix, uint32_t> pack_numbers;
    for (size_t i = 0; i < m.packs.size(); ++i) {
      if (auto name = parse_digest_prefix(m.packs[i].sha256)) pack_numbers.emplace(*name, static_cast<uint32_t>(i));
    }
    const std::optional<std::string> head_file = fetch_listed(*m.index);
    if (!head_file) return;
    auto head = decode_index_head(as_span(*head_file));
    if (!head) return problem(m.index->url, head.error());
    report_.namespaces = head->namespaces.size();
    // Every page the index names, read or not: a page that cannot be read
    // is its own problem, not the delta's too.
    std::set<DigestPrefix> page_digests;
    // Built in head order. The loop below walks the same order with `next`, so the i-th fetched
    // result belongs to the i-th listing.
    std::vector<IndexObject> id_pages;
    for (const HeadNamespace& ns : head->namespaces) {
      for (const PageListing& listing : ns.pages) {
        id_pages.push_back({head->packs[listing.page.place.pack], listing.page});
        // Seeding with the id pages means a closure reference to a page already listed is not
        // fetched again, and `insert(...).second` also removes closure references that repeat
        // across pages.
        page_digests.insert(listing.page.digest);
      }
    }
    std::vector<IndexObject> closure_pages;
    size_t next = 0;
    const std::vector<std::optional<std::vector<uint8_t>>> id_bytes =
        fetch_objects(m, pack_numbers, id_pages, m.index->url);
    for (const HeadNamespace& ns : head->namespaces) {
      for (size_t p = 0; p < ns.pages.size(); ++p, ++next) {
        const std::optional<std::vector<uint8_t>>& bytes = id_bytes[next];
        if (!bytes) continue;
        auto page = decode_index_page(*bytes);
        // An id page must decode, be of id kind, carry the namespace's label, and keep its ids
        // inside its slot. For example, with listed first ids 0 and 100, the first page's ids must
        // lie in [0, 100).
        if (!page || page->kind != PageKind::kId || page->label != ns.label ||
            page->entries.front().file_id < ns.pages[p].first_id ||
            (p + 1 < ns.pages.size() && page->entries.back().file_id >= ns.pages[p + 1].first_id)) {
          problem(m.index->url, fmt::format("page {} of {} is not the id page the head lists{}",
                                            hex_encode_16(ns.pages[p].page.digest), ns.label,
                                            page ? "" : ": " + page.error()));
          continue;
        }
        check_page_entries(m, pack_numbers, *page);
        for (const PlacedClosures& closures : page->closures) {
          for (const PageRef& ref : closures.pages) {
            // The pack of a closure reference is taken from the naming page's own pack list.
            if (page_digests.insert(ref.digest).second) closure_pages.push_back({page->packs[ref.place.pack], ref});
          }
        }
      }
    }
    // Closure pages are fetched in one batch after all id pages; their kind and entries are
    // checked, but closure references inside them are not followed.
    const std::vector<std::optional<std::vector<uint8_t>>> closure_bytes =
        fetch_objects(m, pack_numbers, closure_pages, m.index->url);
    for (size_t c = 0; c < closure_pages.size(); ++c) {
      const IndexObject& object = closure_pages[c];
      const std::optional<std::vector<uint8_t>>& bytes = closure_bytes[c];
      if (!bytes) continue;
      auto page = decode_index_page(*bytes);
      if (!page || page->kind != PageKind::kClosure) {
        problem(m.index->url, fmt::format("closure page {} is not a closure page{}", hex_encode_16(object.ref.digest),
                                          page ? "" : ": " + page.error()));
        continue;
      }
      check_page_entries(m, pack_numbers, *page);
    }
    // The delta is checked only after the head has been read and decoded, because patch targets
    // are judged against `page_digests`.
    if (m.index_delta) check_delta(m, pack_numbers, page_digests);
  }

  // A page or patch as its parent names it: the name of its pack, and its
  // digest and place.
  struct IndexObject {
    DigestPrefix pack;
    PageRef ref;
  };

  // The bytes of index objects, each checked against the pack index entry
  // its parent names and unpacked; objects that lie next to each other are
  // fetched in one range. A missing one is a problem of `parent` (the object
  // that names it) or of its pack, already reported.
  std::vector<std::optional<std::vector<uint8_t>>> fetch_objects(const ManifestV3& m,
                                                                 const std::map<DigestPrefix, uint32_t>& packs,
                                                                 std::span<const IndexObject> objects,
                                                                 std::string_view parent) {
    // One slot per object; a slot stays empty when its pack is unlisted or unread, its entry does
    // not match, or its bytes do not unpack.
    std::vector<std::optional<std::vector<uint8_t>>> out(objects.size());
    std::vector<PackedCatalogEntry> wanted;
    std::vector<size_t> wanted_at;
    std::vector<const PackEntry*> entries;
    for (size_t i = 0; i < objects.size(); ++i) {
      const IndexObject& object = objects[i];
      auto number = packs.find(object.pack);
      if (number == packs.end()) {
        problem(parent, fmt::format("names pack {}, which the manifest does not list", hex_encode_16(object.pack)));
        continue;
      }
      const PackPlace& place = object.ref.place;
      const auto& index = indexes_[number->second];
      if (index.empty()) continue;  // reported with the pack
      auto entry = index.find(place.offset);
      if (entry == index.end() || entry->second.digest != object.ref.digest ||
          entry->second.stored_length != place.stored_length || entry->second.size != place.size ||
          entry->second.codec != place.codec) {
        problem(parent, fmt::format("object {} does not match an entry of {} at offset {}",
                                    hex_encode_16(object.ref.digest), quoted_form(m.packs[number->second].url),
                                    place.offset));
        continue;
      }
      // Each object is recast as a catalog entry so `merge_ranges` can join neighbours into one
      // read. `wanted_at` and `entries` run parallel to `wanted`, so a range's entry numbers lead
      // back to the object's slot and its pack index entry.
      wanted.push_back(PackedCatalogEntry{0, object.ref.digest, place.size, number->second, place.offset,
                                          place.stored_length, place.codec});
      wanted_at.push_back(i);
      entries.push_back(&entry->second);
    }
    for (const MergedRange& range : merge_ranges(wanted, 0)) {
      const PublishedFile& pack = m.packs[range.pack];
      auto fetched = transport_.fetch_range(pack.url, range.offset, range.length);
      if (!fetched) {
        problem(pack.url, fmt::format("cannot be read: {}", fetched.error().cause()));
        continue;
      }
      for (size_t k : range.entries) {
        const PackEntry& entry = *entries[k];
        // Offsets inside the fetched range are relative to its start: an entry at offset 5000 in a
        // range that starts at 4096 begins at byte 904 of the fetched bytes.
        auto bytes = unpack_entry(entry, as_span(fetched->bytes).subspan(entry.offset - range.offset, entry.stored_length));
        if (!bytes) {
          problem(pack.url, fmt::format("entry at offset {}: {}", entry.offset, bytes.error()));
          continue;
        }
        out[wanted_at[k]] = std::move(*bytes);
      }
    }
    return out;
  }

  // Only id-page entries add to `listed_resources`, so resources that appear again in closure
  // pages are not counted twice. Each entry's pack byte selects a name from the page's own pack
  // list, and that name is resolved through the manifest's prefixes.
  void check_page_entries(const ManifestV3& m, const std::map<DigestPrefix, uint32_t>& packs, const IndexPage& page) {
    report_.listed_resources += page.kind == PageKind::kId ? page.entries.size() : 0;
    for (const IndexEntry& entry : page.entries) {
      auto number = packs.find(page.packs[entry.place.pack]);
      const std::string key = quoted_form(format_shard_key(page.label, entry.file_id));
      if (number == packs.end()) {
        problem(m.index->url, fmt::format("{} lies in pack {}, which the manifest does not list", key,
                                          hex_encode_16(page.packs[entry.place.pack])));
        continue;
      }
      const auto& index = indexes_[number->second];
      if (index.empty()) continue;
      auto it = index.find(entry.place.offset);
      if (it == index.end() || it->second.digest != entry.digest ||
          it->second.stored_length != entry.place.stored_length || it->second.size != entry.place.size ||
          it->second.codec != entry.place.codec) {
        problem(m.index->url, fmt::format("{} does not match an entry of {} at offset {}", key,
                                          quoted_form(m.packs[number->second].url), entry.place.offset));
      }
    }
  }

  void check_delta(const ManifestV3& m, const std::map<DigestPrefix, uint32_t>& packs,
                   const std::set<DigestPrefix>& pages) {
    const std::optional<std::string> file = fetch_listed(*m.index_delta);
    if (!file) return;
    auto delta = decode_index_delta(as_span(*file));
    if (!delta) return problem(m.index_delta->url, delta.error());
    // The head patch's target must equal the digest prefix of the manifest's index head.
    if (delta->head.target != parse_digest_prefix(m.index->sha256)) {
      problem(m.index_delta->url, "its head patch does not yield the head the manifest lists");
    }
    std::vector<IndexObject> patches;
    // Patches are collected in delta order, so `patch_bytes[i]` belongs to `delta->pages[i]`.
    for (const PagePatchRef& page : delta->pages) patches.push_back({delta->packs[page.patch.place.pack], page.patch});
    const std::vector<std::optional<std::vector<uint8_t>>> patch_bytes =
        fetch_objects(m, packs, patches, m.index_delta->url);
    for (size_t i = 0; i < delta->pages.size(); ++i) {
      const PagePatchRef& page = delta->pages[i];
      const std::optional<std::vector<uint8_t>>& bytes = patch_bytes[i];
      if (!bytes) continue;
      auto patch = decode_page_patch(*bytes);
      // A patch passes only if it decodes, starts from the page the delta lists, and yields a page
      // the index names, whether an id page or a closure page.
      if (!patch || patch->source != page.source || !pages.contains(patch->target)) {
        problem(m.index_delta->url, fmt::format("the patch of page {} does not yield a page of this index{}",
                                                hex_encode_16(page.source), patch ? "" : ": " + patch.error()));
      }
    }
  }

  Transport& transport_;
  const CheckOptions& options_;
  TreeCheck& report_;
  // Initialized from `options_`, which works because `options_` is declared, and therefore
  // initialized, before `random_`.
  std::mt19937_64 random_{options_.seed};
  // Each pack's index by offset, for the catalogs.
  std::vector<std::map<uint64_t, PackEntry>> indexes_;
};

}  // namespace

// A fresh checker is built for each call, so sampling restarts from the seed every time.
void check_tree_v3(Transport& transport, const CheckOptions& options, const ManifestV3& manifest,
                   TreeCheck& report) {
  TreeCheckerV3(transport, options, report).run(manifest);
}

}  // namespace mosaicor
