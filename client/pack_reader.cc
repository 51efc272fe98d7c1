/*
 * Reads resources of a schema 3 tree. locate turns a namespace label and file id into a
 * PackedCatalogEntry: in the index catalog version through the index head and an id page,
 * otherwise through the namespace's catalog. fetch_many, fetch and read_to then fetch byte ranges
 * of packs and unpack them, with merge_ranges grouping nearby entries into single requests.
 * Catalogs, the head, pages and entries met in closure pages are kept in the reader, and an
 * optional external cache holds head and page bytes between sessions, which head_from_delta can
 * patch forward. index_requests_ and index_bytes_ count only the lookup traffic, never resource
 * ranges.
 */
#include "client/pack_reader.h"

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/index_delta.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

// The span views the string's own storage, so it is valid only while that string lives unchanged.
std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The pack entry a catalog entry describes; its lengths were checked
// against the caps when it was located.
PackEntry pack_entry(const PackedCatalogEntry& e) {
  return PackEntry{e.digest, e.offset, static_cast<uint32_t>(e.stored_length),
                   static_cast<uint32_t>(e.size), e.codec};
}

}  // namespace

std::vector<MergedRange> merge_ranges(std::span<const PackedCatalogEntry> entries, uint64_t gap,
                                      uint64_t cap) {
  // Sorts positions rather than entries, so each range's `entries` stay indices into the caller's
  // span and results can be written back in the caller's order.
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&entries](size_t a, size_t b) {
    return std::pair(entries[a].pack, entries[a].offset) < std::pair(entries[b].pack, entries[b].offset);
  });
  std::vector<MergedRange> ranges;
  for (size_t i : order) {
    const PackedCatalogEntry& e = entries[i];
    // The entry's last byte plus one, in the pack's offsets.
    const uint64_t end = e.offset + e.stored_length;
    if (!ranges.empty()) {
      MergedRange& last = ranges.back();
      const uint64_t last_end = last.offset + last.length;
      const bool same_pack = last.pack == e.pack;
      // Sorting by offset means the last range starts at or before this entry, so an entry ending
      // inside it is wholly inside and needs no growth.
      if (same_pack && end <= last_end) {
        last.entries.push_back(i);  // inside the range already (a repeat)
        continue;
      }
      // Example with gap 16384: the last range is 0..1000 and an entry lies at 5000 with length
      // 200; the gap of 4000 fits, so the range grows to length 5200 and bytes 1000..5000 are
      // fetched and discarded. An entry that overlaps the range's end fails `e.offset >= last_end`
      // and starts a range of its own; with gap 0 only touching entries merge.
      if (same_pack && e.offset >= last_end && e.offset - last_end <= gap && end - last.offset <= cap) {
        last.length = end - last.offset;
        last.entries.push_back(i);
        continue;
      }
    }
    // A new range takes the entry's own length, even one longer than `cap`.
    ranges.push_back(MergedRange{e.pack, e.offset, e.stored_length, {i}});
  }
  return ranges;
}

ClientResult<PackReader> PackReader::open(Transport& transport, const TrustSettings& trust) {
  MOSAICOR_ASSIGN_OR_RETURN(const TrustedManifest opened, fetch_trusted_manifest(transport, trust));
  // Used only to name the manifest's location in a parse error.
  const std::string path = channel_manifest_path(trust.channel);
  // The trusted manifest's text is parsed as schema 3, whatever version it states.
  MOSAICOR_ASSIGN_OR_RETURN(ManifestV3 manifest, parse_manifest_v3(opened.json),
                   [&](const std::string& e) {
                     return ClientError::malformed(
                         fmt::format("{}: {}", quoted_form(transport.locate(path)), e));
                   });
  return PackReader(transport, std::move(manifest));
}

PackReader::PackReader(Transport& transport, ManifestV3 manifest)
    : transport_(&transport), manifest_(std::move(manifest)) {
  for (size_t i = 0; i < manifest_.packs.size(); ++i) {
    // Index objects name packs by the first 16 bytes of their SHA-256; a pack whose digest does
    // not parse gets no number, and try_emplace keeps the first position when two packs share a
    // prefix.
    if (auto name = parse_digest_prefix(manifest_.packs[i].sha256)) {
      pack_numbers_.try_emplace(*name, static_cast<uint32_t>(i));
    }
  }
}

ClientResult<FetchedFile> PackReader::fetch_listed(const PublishedFile& file, std::string_view what) {
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile fetched, transport_->fetch(file.url));
  // The request and its bytes are counted before the check, so a rejected file still counts.
  ++index_requests_;
  index_bytes_ += fetched.bytes.size();
  if (fetched.bytes.size() != file.size || sha256_hex(as_span(fetched.bytes)) != file.sha256) {
    return std::unexpected(ClientError::malformed(fmt::format(
        "{} {}: not the size and SHA-256 the manifest lists", what, quoted_form(transport_->locate(file.url)))));
  }
  return fetched;
}

ClientResult<const PackedCatalog*> PackReader::catalog(std::string_view label) {
  // Catalogs are kept per label in a std::map, whose nodes do not move on insertion, so returned
  // pointers stay valid; a failure is not kept, so a failing label is fetched again on the next
  // call.
  if (auto it = catalogs_.find(label); it != catalogs_.end()) return &it->second;
  auto listing = std::find_if(manifest_.namespaces.begin(), manifest_.namespaces.end(),
                              [label](const NamespaceListing& n) { return n.label == label; });
  if (listing == manifest_.namespaces.end()) {
    return std::unexpected(ClientError::not_found(
        fmt::format("namespace {} is not listed in the manifest", quoted_form(label))));
  }
  const PublishedFile& file = listing->catalog;
  const std::string where = quoted_form(transport_->locate(file.url));
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile fetched, fetch_listed(file, "catalog"));
  MOSAICOR_ASSIGN_OR_RETURN(PackedCatalog decoded, decode_packed_catalog(as_span(fetched.bytes)),
                   [&where](const std::string& e) {
                     return ClientError::malformed(fmt::format("catalog {}: {}", where, e));
                   });
  // Catalog entries name packs by position in the manifest's list, which damaged and fetch_many
  // index, so the counts must agree.
  if (decoded.pack_count != manifest_.packs.size()) {
    return std::unexpected(ClientError::malformed(fmt::format(
        "catalog {}: counts {} packs, the manifest lists {}", where, decoded.pack_count, manifest_.packs.size())));
  }
  return &catalogs_.emplace(std::string(label), std::move(decoded)).first->second;
}

ClientResult<const IndexHead*> PackReader::head() {
  if (head_) return &*head_;
  const PublishedFile& file = *manifest_.index;
  const std::string where = quoted_form(transport_->locate(file.url));
  // Without a parsable digest the cache is neither consulted nor written.
  const std::optional<DigestPrefix> key = parse_digest_prefix(file.sha256);
  // Everything taken from the cache or built from a delta passes this size and SHA-256 check
  // before it is decoded.
  auto is_head = [&](std::span<const uint8_t> bytes) {
    return bytes.size() == file.size && sha256_hex(bytes) == file.sha256;
  };
  std::vector<uint8_t> bytes;
  if (cache_ != nullptr && key) {
    if (auto kept = cache_->find(*key); kept != cache_->end() && is_head(kept->second)) bytes = kept->second;
    // The delta is tried only when the cache holds no valid head; an error while fetching it fails
    // the call, while a nullopt or a patch that fails the check falls back to fetching the head
    // whole.
    if (bytes.empty() && manifest_.index_delta) {
      MOSAICOR_ASSIGN_OR_RETURN(std::optional<std::vector<uint8_t>> patched, head_from_delta());
      if (patched && is_head(*patched)) bytes = std::move(*patched);
    }
  }
  if (bytes.empty()) {
    MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile fetched, fetch_listed(file, "index head"));
    bytes.assign(fetched.bytes.begin(), fetched.bytes.end());
  }
  // head_ is set only when decoding succeeds, so a failed call leaves it empty and the next call
  // tries again.
  MOSAICOR_ASSIGN_OR_RETURN(head_, decode_index_head(bytes), [&where](const std::string& e) {
    return ClientError::malformed(fmt::format("index head {}: {}", where, e));
  });
  // Stored under the head's own digest after it decoded, so the next release's delta can find it
  // as its source.
  if (cache_ != nullptr && key) cache_->insert_or_assign(*key, std::move(bytes));
  return &*head_;
}

ClientResult<std::optional<std::vector<uint8_t>>> PackReader::head_from_delta() {
  const PublishedFile& file = *manifest_.index_delta;
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile fetched, fetch_listed(file, "index delta"));
  MOSAICOR_ASSIGN_OR_RETURN(const IndexDelta delta, decode_index_delta(as_span(fetched.bytes)),
                            [&](const std::string& e) {
                              return ClientError::malformed(
                                  fmt::format("index delta {}: {}", quoted_form(transport_->locate(file.url)), e));
                            });
  // cache_ is not null here, as head() calls this only with a cache set.
  auto before = cache_->find(delta.head.source);
  if (before == cache_->end()) return std::nullopt;
  auto head = apply_patch(delta.head, before->second);
  if (!head) return std::nullopt;
  // The pages the cache holds that changed, patched in one round.
  std::vector<DigestPrefix> packs;
  std::vector<PageRef> refs;
  for (const PagePatchRef& page : delta.pages) {
    // Only pages whose old version is cached are patched; others are fetched whole later by
    // pages().
    if (!cache_->contains(page.source)) continue;
    // A patch's place names a pack by position in the delta's own pack list.
    packs.push_back(delta.packs[page.patch.place.pack]);
    refs.push_back(page.patch);
  }
  // Gap 0: only patches that touch share a request.
  auto patches = fetch_entries(packs, refs, 0, "page patch");
  // Damaged patches leave their pages to be fetched whole when needed.
  if (!patches && patches.error().kind() != ClientError::Kind::kMalformed) return std::unexpected(patches.error());
  for (const std::vector<uint8_t>& bytes : patches.value_or(std::vector<std::vector<uint8_t>>{})) {
    auto patch = decode_page_patch(bytes);
    if (!patch) continue;  // its page is fetched whole when it is needed
    auto source = cache_->find(patch->source);
    if (source == cache_->end()) continue;
    // The patched page is stored under its target digest, next to its source; pages() checks
    // cached bytes against the digest before using them.
    if (auto target = apply_patch(*patch, source->second)) cache_->insert_or_assign(patch->target, std::move(*target));
  }
  // Returned unchecked; head() compares it with the manifest's size and SHA-256.
  return std::move(*head);
}

ClientResult<uint32_t> PackReader::pack_number(const DigestPrefix& name) const {
  auto it = pack_numbers_.find(name);
  if (it == pack_numbers_.end()) {
    return std::unexpected(ClientError::malformed(
        fmt::format("the index names pack {}, which the manifest does not list", hex_encode_16(name))));
  }
  return it->second;
}

ClientResult<std::vector<std::vector<uint8_t>>> PackReader::fetch_entries(std::span<const DigestPrefix> packs,
                                                                          std::span<const PageRef> refs,
                                                                          uint64_t gap, std::string_view what) {
  std::vector<PackedCatalogEntry> wanted;
  for (size_t i = 0; i < refs.size(); ++i) {
    const PackPlace& place = refs[i].place;
    // An unknown pack fails the whole batch before any request is sent.
    MOSAICOR_ASSIGN_OR_RETURN(const uint32_t pack, pack_number(packs[i]));
    // File id 0 is a placeholder so the merging of catalog entries can be reused; positions in
    // `wanted` match those in `refs`.
    wanted.push_back(PackedCatalogEntry{0, refs[i].digest, place.size, pack, place.offset, place.stored_length,
                                        place.codec});
  }
  std::vector<std::vector<uint8_t>> out(refs.size());
  for (const MergedRange& range : merge_ranges(wanted, gap)) {
    const std::string& url = manifest_.packs[range.pack].url;
    MOSAICOR_ASSIGN_OR_RETURN(FetchedFile fetched, transport_->fetch_range(url, range.offset, range.length));
    // Index pack ranges count as lookup traffic, unlike the resource ranges in fetch_many.
    ++index_requests_;
    index_bytes_ += fetched.bytes.size();
    for (size_t k : range.entries) {
      const PackedCatalogEntry& e = wanted[k];
      // Offsets are relative to the range's start: an entry at 5000 in a range starting at 4096
      // begins at byte 904 of the fetched bytes.
      const auto stored = as_span(fetched.bytes).subspan(e.offset - range.offset, e.stored_length);
      MOSAICOR_ASSIGN_OR_RETURN(out[k], unpack_entry(pack_entry(e), stored), [&](const std::string& error) {
        return ClientError::malformed(fmt::format("{} {} in {} at offset {}: {}", what, hex_encode_16(e.digest),
                                                  quoted_form(transport_->locate(url)), e.offset, error));
      });
    }
  }
  return out;
}

ClientResult<std::vector<const IndexPage*>> PackReader::pages(std::span<const DigestPrefix> packs,
                                                              std::span<const PageRef> refs, uint64_t gap) {
  // Pages are looked for in the reader first, then in the cache, then fetched.
  std::vector<const IndexPage*> out(refs.size(), nullptr);
  auto keep = [&](size_t i, std::span<const uint8_t> bytes) -> ClientResult<void> {
    MOSAICOR_ASSIGN_OR_RETURN(IndexPage page, decode_index_page(bytes), [&](const std::string& e) {
      return ClientError::malformed(fmt::format("index page {}: {}", hex_encode_16(refs[i].digest), e));
    });
    // try_emplace keeps the first page for a digest; pointers into the unordered_map stay valid
    // across rehashing, since its elements do not move.
    out[i] = &pages_.try_emplace(refs[i].digest, std::move(page)).first->second;
    return {};
  };
  std::vector<DigestPrefix> wanted_packs;
  std::vector<PageRef> wanted;
  std::vector<size_t> wanted_at;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (auto kept = pages_.find(refs[i].digest); kept != pages_.end()) {
      out[i] = &kept->second;
      continue;
    }
    if (cache_ != nullptr) {
      auto cached = cache_->find(refs[i].digest);
      // Cached bytes must have the page's unpacked size and a SHA-256 whose hex begins with the
      // 16-byte digest; otherwise the page is fetched and the cache entry overwritten.
      if (cached != cache_->end() && cached->second.size() == refs[i].place.size &&
          sha256_hex(cached->second).starts_with(hex_encode_16(refs[i].digest))) {
        // Cached bytes that pass the check but do not decode fail the call rather than falling
        // back to a fetch.
        MOSAICOR_RETURN_IF_ERROR(keep(i, cached->second));
        continue;
      }
    }
    wanted_packs.push_back(packs[i]);
    wanted.push_back(refs[i]);
    wanted_at.push_back(i);
  }
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::vector<uint8_t>> fetched,
                            fetch_entries(wanted_packs, wanted, gap, "index page"));
  for (size_t k = 0; k < fetched.size(); ++k) {
    // wanted_at maps each fetched page back to its position in `refs`.
    MOSAICOR_RETURN_IF_ERROR(keep(wanted_at[k], fetched[k]));
    // Written to the cache only after the page decoded and was kept.
    if (cache_ != nullptr) cache_->insert_or_assign(wanted[k].digest, std::move(fetched[k]));
  }
  return out;
}

ClientResult<PackedCatalogEntry> PackReader::catalog_entry(const IndexPage& page, const IndexEntry& entry) const {
  // An entry names its pack by position in its page's pack list, translated here into a manifest
  // position.
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t pack, pack_number(page.packs[entry.place.pack]));
  const PackedCatalogEntry located{entry.file_id, entry.digest, entry.place.size, pack, entry.place.offset,
                                   entry.place.stored_length, entry.place.codec};
  // Sizes are checked before pack_entry narrows them to 32 bits.
  MOSAICOR_RETURN_IF_ERROR(check_entry_claims(located.size, located.stored_length), [&](const std::string& error) {
    return damaged({page.label, entry.file_id}, located, error);
  });
  return located;
}

ClientResult<PackedCatalogEntry> PackReader::locate_in_index(std::string_view label, uint32_t file_id) {
  // known_ holds entries read by landblock_needs, which skip the index entirely.
  if (auto it = known_.find(std::pair(std::string(label), file_id)); it != known_.end()) return it->second;
  auto not_listed = [&] {
    return std::unexpected(ClientError::not_found(
        fmt::format("{} is not listed in the index", quoted_form(format_shard_key(label, file_id)))));
  };
  MOSAICOR_ASSIGN_OR_RETURN(const IndexHead* index, head());
  const PageListing* listing = index->find(label, file_id);
  if (listing == nullptr) return not_listed();
  const DigestPrefix& pack = index->packs[listing->page.place.pack];
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<const IndexPage*> found,
                            pages(std::span(&pack, 1), std::span(&listing->page, 1), 0));
  const IndexPage& page = *found.front();
  // The listing must lead to an id page of the same label, or the index is treated as malformed.
  if (page.kind != PageKind::kId || page.label != label) {
    return std::unexpected(ClientError::malformed(fmt::format(
        "index page {} is listed for {} but is not its id page", hex_encode_16(listing->page.digest), label)));
  }
  const IndexEntry* entry = page.find(file_id);
  if (entry == nullptr) return not_listed();
  return catalog_entry(page, *entry);
}

ClientResult<std::vector<ResourceId>> PackReader::landblock_needs(uint16_t landblock, uint64_t gap) {
  if (manifest_.catalog_version != kCatalogVersionIndex) {
    return std::unexpected(ClientError::not_found(fmt::format(
        "catalog version {} lists no landblock's closures; catalog version 3 does", manifest_.catalog_version)));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const IndexHead* index, head());
  // The largest id whose top 16 bits are the landblock: landblock 0x1234 gives 0x1234FFFF.
  const uint32_t last_id = uint32_t{landblock} << 16 | 0xFFFF;
  const PageListing* listing = index->find(kLandblockRecordsLabel, last_id);
  auto absent = [&] {
    return std::unexpected(
        ClientError::not_found(fmt::format("landblock 0x{:04X} has no records in the index", landblock)));
  };
  if (listing == nullptr) return absent();
  const DigestPrefix& pack = index->packs[listing->page.place.pack];
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<const IndexPage*> found,
                            pages(std::span(&pack, 1), std::span(&listing->page, 1), 0));
  const IndexPage& page = *found.front();
  std::vector<ResourceId> needs;
  std::set<std::pair<std::string, uint32_t>> listed;
  auto keep = [&](const IndexPage& from, const IndexEntry& entry) -> ClientResult<void> {
    // An id seen in the id page or an earlier closure is listed once, at its first place.
    if (!listed.emplace(from.label, entry.file_id).second) return {};
    MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalogEntry located, catalog_entry(from, entry));
    // Kept so that a later locate of these ids costs no index reads.
    known_.insert_or_assign(std::pair(from.label, entry.file_id), located);
    needs.push_back(ResourceId{from.label, entry.file_id});
    return {};
  };
  std::vector<DigestPrefix> closure_packs;
  std::vector<PageRef> closure_refs;
  for (const IndexEntry& entry : page.entries) {
    // The page may hold other landblocks' ids, so only those whose top 16 bits match are taken.
    if (entry.file_id >> 16 == landblock) MOSAICOR_RETURN_IF_ERROR(keep(page, entry));
  }
  // A listed page that holds none of the landblock's ids counts as absent.
  if (needs.empty()) return absent();
  for (const PlacedClosures& closures : page.closures) {
    // `closures.entry` indexes the page's entries; closures of other landblocks are skipped.
    if (page.entries[closures.entry].file_id >> 16 != landblock) continue;
    for (const PageRef& ref : closures.pages) {
      // Closure pages are named by position in the id page's pack list.
      closure_packs.push_back(page.packs[ref.place.pack]);
      closure_refs.push_back(ref);
    }
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<const IndexPage*> closure_pages,
                            pages(closure_packs, closure_refs, gap));
  // The result lists the landblock's own records first, then each closure page's entries in order.
  for (const IndexPage* closure : closure_pages) {
    for (const IndexEntry& entry : closure->entries) MOSAICOR_RETURN_IF_ERROR(keep(*closure, entry));
  }
  return needs;
}

ClientResult<PackedCatalogEntry> PackReader::locate(std::string_view label, uint32_t file_id) {
  // Any catalog version other than the index version is read through catalogs.
  if (manifest_.catalog_version == kCatalogVersionIndex) return locate_in_index(label, file_id);
  MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalog* listed, catalog(label));
  const PackedCatalogEntry* entry = listed->find(file_id);
  if (entry == nullptr) {
    return std::unexpected(ClientError::not_found(
        fmt::format("{} is not listed in its catalog", quoted_form(format_shard_key(label, file_id)))));
  }
  // The entry's claims are checked on every call, as nothing here keeps their outcome.
  MOSAICOR_RETURN_IF_ERROR(check_entry_claims(entry->size, entry->stored_length),
                           [&](const std::string& error) {
                             return damaged({std::string(label), file_id}, *entry, error);
                           });
  return *entry;
}

ClientError PackReader::damaged(const ResourceId& id, const PackedCatalogEntry& entry,
                                const std::string& error) const {
  return ClientError::malformed(fmt::format(
      "{} in {} at offset {}: {}", quoted_form(format_shard_key(id.label, id.file_id)),
      quoted_form(transport_->locate(manifest_.packs[entry.pack].url)), entry.offset, error));
}

ClientResult<void> PackReader::read_to(std::string_view label, uint32_t file_id,
                                       const UnpackSink& sink) {
  const ResourceId id{std::string(label), file_id};
  MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalogEntry entry, locate(label, file_id));
  // The unpacker takes the stored bytes in chunks, so the whole entry is never held in memory.
  EntryUnpacker unpacker(pack_entry(entry), sink);
  // Exactly the entry's stored bytes, in one range; this is not counted as index traffic.
  MOSAICOR_RETURN_IF_ERROR(transport_->read_range(
      manifest_.packs[entry.pack].url, entry.offset, entry.stored_length,
      [&](std::span<const uint8_t> stored) -> ClientResult<void> {
        MOSAICOR_RETURN_IF_ERROR(unpacker.feed(stored), [&](const std::string& error) {
          return damaged(id, entry, error);
        });
        return {};
      }));
  // Called after every chunk was fed; its error is reported as damage too.
  MOSAICOR_RETURN_IF_ERROR(unpacker.finish(),
                           [&](const std::string& error) { return damaged(id, entry, error); });
  return {};
}

ClientResult<std::vector<uint8_t>> PackReader::fetch(std::string_view label, uint32_t file_id) {
  const ResourceId id{std::string(label), file_id};
  // A list of one id, so front() exists whenever the call succeeds.
  MOSAICOR_ASSIGN_OR_RETURN(auto all, fetch_many(std::span(&id, 1)));
  return std::move(all.front());
}

ClientResult<std::vector<std::vector<uint8_t>>> PackReader::fetch_many(std::span<const ResourceId> ids,
                                                                       uint64_t gap, uint64_t* requests,
                                                                       uint64_t* bytes) {
  std::vector<PackedCatalogEntry> entries;
  entries.reserve(ids.size());
  // Every id is located first, so any lookup failure ends the call before a pack range is
  // requested.
  for (const ResourceId& id : ids) {
    MOSAICOR_ASSIGN_OR_RETURN(PackedCatalogEntry entry, locate(id.label, id.file_id));
    entries.push_back(entry);
  }
  std::vector<std::vector<uint8_t>> out(ids.size());
  for (const MergedRange& range : merge_ranges(entries, gap)) {
    const std::string& url = manifest_.packs[range.pack].url;
    MOSAICOR_ASSIGN_OR_RETURN(FetchedFile fetched, transport_->fetch_range(url, range.offset, range.length));
    // Only resource ranges are counted here; lookups go to index_requests_ and index_bytes_.
    if (requests != nullptr) ++*requests;
    if (bytes != nullptr) *bytes += fetched.bytes.size();
    for (size_t i : range.entries) {
      const PackedCatalogEntry& e = entries[i];
      const auto stored = as_span(fetched.bytes).subspan(e.offset - range.offset, e.stored_length);
      // An id given twice is fetched once but unpacked into each of its places.
      MOSAICOR_ASSIGN_OR_RETURN(out[i], unpack_entry(pack_entry(e), stored),
                       [&](const std::string& error) { return damaged(ids[i], e, error); });
    }
  }
  return out;
}

}  // namespace mosaicor
