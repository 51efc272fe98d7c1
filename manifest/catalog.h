#ifndef MOSAICOR_MANIFEST_CATALOG_H_
#define MOSAICOR_MANIFEST_CATALOG_H_

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "manifest/digest.h"

namespace mosaicor {

// Header flag: entries would carry the whole 32-byte digest. This encoder
// does not support it and the system never sets it.
inline constexpr uint8_t CATALOG_FLAG_FULL_SHA256 = 0x01;

// The fixed parts of a catalog file, shared by the encoder and its readers.
inline constexpr std::string_view kCatalogMagic = "QMNS";
inline constexpr std::string_view kCatalogTrailer = "SNMQ";
inline constexpr uint8_t kCatalogVersion = 1;
inline constexpr size_t kCatalogHeaderSize = 16;

// One resource of a namespace: the first 16 bytes of its SHA-256 (which also
// name its shard), its length and its file id.
struct CatalogEntry {
  DigestPrefix digest;
  uint64_t size;
  uint32_t file_id;

  bool operator==(const CatalogEntry&) const = default;
};

// The per-namespace resource listing of a schema 2 manifest.
//
// File layout, little-endian:
//   "QMNS", version 1 (u8), flags (u8), 0 (u16), entry count (u32), 0 (u32),
//   entries: LEB128(file id delta, 32-bit), 16 digest bytes, LEB128(size),
//   CRC-32 of everything above (u32), "SNMQ".
// The namespace itself is not stored: the file is named after its slug.
class NamespaceCatalog {
 public:
  // Sorts the entries by file id, stably, so that the delta coding holds.
  static NamespaceCatalog create(std::string ns, uint8_t flags, std::vector<CatalogEntry> entries);

  const std::string& ns() const { return ns_; }
  const std::vector<CatalogEntry>& entries() const { return entries_; }
  uint8_t flags() const { return flags_; }

  // The header and the encoded entries: the part the CRC covers.
  std::vector<uint8_t> encode_body() const;
  // The whole file: the body, its CRC-32 and the trailer.
  std::vector<uint8_t> encode_file() const;

  // Writes the body, its CRC-32 and the trailer to `fd` at its current
  // position. The first write error is returned as is; what was written
  // before it stays. Opening and closing the file are the caller's.
  std::expected<void, IoError> write_to(int fd) const;

 private:
  NamespaceCatalog(std::string ns, uint8_t flags, std::vector<CatalogEntry> entries)
      : ns_(std::move(ns)), flags_(flags), entries_(std::move(entries)) {}

  std::string ns_;
  uint8_t flags_;
  std::vector<CatalogEntry> entries_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_CATALOG_H_
