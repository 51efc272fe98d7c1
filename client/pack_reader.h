#ifndef MOSAICOR_CLIENT_PACK_READER_H_
#define MOSAICOR_CLIENT_PACK_READER_H_

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/transport.h"
#include "client/trusted_manifest.h"
#include "manifest/catalog_v2.h"
#include "manifest/entry_unpacker.h"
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
};

// Reads resources of a schema 3 tree the way a client does: the namespace's
// catalog (fetched on first use and kept), then a range of a pack, then
// decompression, then the digest.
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
  ClientResult<const PackedCatalog*> catalog(std::string_view label);
  // A resource's entry that does not unpack to what its catalog says.
  ClientError damaged(const ResourceId& id, const PackedCatalogEntry& entry,
                      const std::string& error) const;

  Transport* transport_;
  ManifestV3 manifest_;
  std::map<std::string, PackedCatalog, std::less<>> catalogs_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_PACK_READER_H_
