#ifndef MOSAICOR_MANIFEST_CATALOG_V2_H_
#define MOSAICOR_MANIFEST_CATALOG_V2_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "manifest/catalog.h"
#include "manifest/pack_format.h"

namespace mosaicor {

inline constexpr uint8_t kCatalogVersionPacked = 2;

// One resource of a schema 3 namespace: what a version 1 entry says, plus
// where it lies: its pack (an index into the manifest's pack list), offset,
// stored length and codec.
struct PackedCatalogEntry {
  uint32_t file_id = 0;
  DigestPrefix digest{};
  uint64_t size = 0;
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint64_t stored_length = 0;
  PackCodec codec = PackCodec::kRaw;

  bool operator==(const PackedCatalogEntry&) const = default;
};

// The per-namespace listing of a schema 3 manifest: catalog version 2.
//
// File layout, little-endian:
//   "QMNS", version 2 (u8), flags 0 (u8), 0 (u16), entry count (u32),
//   pack count (u32),
//   entries, ascending by file id: LEB128(file id delta), 16 digest bytes,
//   LEB128(size), LEB128(pack), LEB128(offset), LEB128(stored length),
//   codec (u8),
//   CRC-32 of everything above (u32), "SNMQ".
struct PackedCatalog {
  uint32_t pack_count = 0;
  std::vector<PackedCatalogEntry> entries;

  // The entry with `file_id`, or null (entries must be sorted).
  const PackedCatalogEntry* find(uint32_t file_id) const;
};

// Sorts the entries by file id (stably) and encodes the whole file.
std::vector<uint8_t> encode_packed_catalog(PackedCatalog catalog);

// Decodes a whole version 2 catalog file. Refused, with the reason: a short
// file; a wrong magic, trailer, version or CRC; unknown flags; an entry
// count the bytes cannot back; entries cut short or overflowing; a pack
// number not below the pack count; an unknown codec; a raw entry whose
// stored length is not its size; bytes left after the last entry.
std::expected<PackedCatalog, std::string> decode_packed_catalog(std::span<const uint8_t> file);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_CATALOG_V2_H_
