#ifndef MOSAICOR_CLIENT_PACK_READER_H_
#define MOSAICOR_CLIENT_PACK_READER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/client_error.h"
#include "client/transport.h"
#include "client/trusted_manifest.h"
#include "manifest/catalog_v2.h"
#include "manifest/entry_unpacker.h"
#include "manifest/index_pages.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// Neighbouring entries closer than this are fetched in one range by default.
inline constexpr uint64_t kDefaultRangeGap = 16 * 1024;
// A merged range grows no longer than this (one entry alone may be longer).
inline constexpr uint64_t kMaxMergedRange = 1 << 20;

// One request the reader sends: a byte range of one pack, and the entries
// (indices into the caller's list) it serves.
struct MergedRange {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<size_t> entries;
};

// Sorts `entries` by (pack, offset) and merges neighbours whose gap is at
// most `gap` bytes, while the merged range stays within `cap` bytes. An
// entry wanted twice is fetched once.
std::vector<MergedRange> merge_ranges(std::span<const PackedCatalogEntry> entries, uint64_t gap,
                                      uint64_t cap = kMaxMergedRange);

// One resource of a schema 3 tree, by namespace label and file id.
struct ResourceId {
  std::string label;
  uint32_t file_id = 0;

  bool operator==(const ResourceId&) const = default;
};

// Index objects (a head, pages) a client keeps between sessions, by the
// first 16 bytes of their SHA-256.
using IndexObjectCache = std::unordered_map<DigestPrefix, std::vector<uint8_t>, DigestPrefixHash>;

// Reads resources of a schema 3 tree the way a client does: where a
// resource lies (in catalog version 2 the namespace's catalog, in catalog
// version 3 the index head and the page that holds the id, each fetched on
// first use and kept), then a range of a pack, then decompression, then the
// digest.
class PackReader {
 public:
  // Fetches the channel's manifest, checks it as `trust` asks, and parses
  // it; the transport must outlive the reader.
  static ClientResult<PackReader> open(Transport& transport, const TrustSettings& trust = {});
  PackReader(Transport& transport, ManifestV3 manifest);

  const ManifestV3& manifest() const { return manifest_; }

  // The catalog entry of a resource; not found when the namespace or the id
  // is not listed.
  ClientResult<PackedCatalogEntry> locate(std::string_view label, uint32_t file_id);

  // Catalog version 3: what a player at `landblock` needs, as the index
  // lists it: the landblock's eor/cell records, then the visual closure of
  // every model its LandblockInfo record places. Reads the landblock's id
  // page, then every closure page it names in merged ranges (`gap` as in
  // merge_ranges; by default only pages that touch share a request, as a
  // landblock's closure pages lie far apart); the entries are kept, so
  // locating them costs nothing more. Not found when no page holds the
  // landblock.
  ClientResult<std::vector<ResourceId>> landblock_needs(uint16_t landblock, uint64_t gap = 0);

  // Catalog version 3: keeps the head and pages in `cache`, and takes them
  // from it, checked like anything fetched. A returning player whose cache
  // holds the head of the release before fetches the release's delta
  // instead of the head, and patches the pages it holds that changed. Set
  // before the first lookup; the cache must outlive the reader.
  void keep_index_in(IndexObjectCache* cache) { cache_ = cache; }

  // What locating has cost so far: requests for catalogs, the head, pages
  // and page patches, and the bytes they delivered.
  uint64_t index_requests() const { return index_requests_; }
  uint64_t index_bytes() const { return index_bytes_; }

  ClientResult<std::vector<uint8_t>> fetch(std::string_view label, uint32_t file_id);

  // One resource handed to `sink` while it is read (one range) and
  // unpacked, so that it costs a bounded amount of memory whatever its
  // size. The sink sees bytes before they are verified: only success says
  // they were the resource's.
  ClientResult<void> read_to(std::string_view label, uint32_t file_id, const UnpackSink& sink);

  // Every resource of `ids`, in their order, with merged single-range
  // requests (`gap` as in merge_ranges). `requests`, when given, counts the
  // requests sent and `bytes` the bytes they delivered.
  ClientResult<std::vector<std::vector<uint8_t>>> fetch_many(std::span<const ResourceId> ids,
                                                             uint64_t gap = kDefaultRangeGap,
                                                             uint64_t* requests = nullptr,
                                                             uint64_t* bytes = nullptr);

 private:
  // A file the manifest names (`what` it is), fetched whole, counted as
  // index, and checked against its size and SHA-256.
  ClientResult<FetchedFile> fetch_listed(const PublishedFile& file, std::string_view what);
  ClientResult<const PackedCatalog*> catalog(std::string_view label);
  // Catalog version 3.
  ClientResult<const IndexHead*> head();
  ClientResult<uint32_t> pack_number(const DigestPrefix& name) const;
  // The pages `refs` name (each in the pack `packs[i]`), fetched in merged
  // ranges unless kept already, checked against their digests, and kept.
  ClientResult<std::vector<const IndexPage*>> pages(std::span<const DigestPrefix> packs,
                                                    std::span<const PageRef> refs, uint64_t gap);
  // Index pack entries (pages, page patches) `refs` name, in merged
  // ranges, unpacked and checked against their digests.
  ClientResult<std::vector<std::vector<uint8_t>>> fetch_entries(std::span<const DigestPrefix> packs,
                                                                std::span<const PageRef> refs, uint64_t gap,
                                                                std::string_view what);
  // The head patched from the cached head of the release before, with the
  // cached pages that changed patched too; nullopt when the cache cannot.
  ClientResult<std::optional<std::vector<uint8_t>>> head_from_delta();
  ClientResult<PackedCatalogEntry> catalog_entry(const IndexPage& page, const IndexEntry& entry) const;
  ClientResult<PackedCatalogEntry> locate_in_index(std::string_view label, uint32_t file_id);
  // A resource's entry that does not unpack to what its catalog says.
  ClientError damaged(const ResourceId& id, const PackedCatalogEntry& entry,
                      const std::string& error) const;

  Transport* transport_;
  ManifestV3 manifest_;
  std::map<std::string, PackedCatalog, std::less<>> catalogs_;
  std::optional<IndexHead> head_;
  std::unordered_map<DigestPrefix, uint32_t, DigestPrefixHash> pack_numbers_;
  std::unordered_map<DigestPrefix, IndexPage, DigestPrefixHash> pages_;
  // Entries read from closure pages, by namespace and id.
  std::map<std::pair<std::string, uint32_t>, PackedCatalogEntry, std::less<>> known_;
  IndexObjectCache* cache_ = nullptr;
  uint64_t index_requests_ = 0;
  uint64_t index_bytes_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_PACK_READER_H_
