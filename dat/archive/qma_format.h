#ifndef MOSAICOR_DAT_ARCHIVE_QMA_FORMAT_H_
#define MOSAICOR_DAT_ARCHIVE_QMA_FORMAT_H_

// The QMA archive's fixed records and their stored forms:
//
//   header (24 bytes) | entry data | namespace metadata | index (60 x count)
//
// The metadata block is a u32 span count followed by 40-byte span records and
// ends exactly at the header's index_offset.

#include <array>
#include <cstdint>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/read_error.h"
#include "dat/dat_error.h"
#include "dat/resource.h"

namespace mosaicor {

// Entry flag bits.
inline constexpr uint8_t kQmaFlagCompressed = 0x01;       // stored bytes are one zstd frame
inline constexpr uint8_t kQmaFlagSkipEnumeration = 0x04;  // whole-archive enumeration skips it

inline constexpr std::array<uint8_t, 4> kQmaMagic = {'Q', 'M', 'A', 0};
inline constexpr uint32_t kQmaVersion = 2;

inline constexpr uint64_t kQmaHeaderSize = 24;
inline constexpr uint64_t kQmaSpanCountSize = 4;
inline constexpr uint64_t kQmaSpanRecordSize = 40;
inline constexpr uint64_t kQmaEntryRecordSize = 60;

// The largest entry count whose index length, 60 x count, still fits the
// 32-bit arithmetic readers use for it.
inline constexpr uint32_t kQmaMaxEntries = 71582788;

struct QmaHeader {
  std::array<uint8_t, 4> magic;
  uint32_t version;
  uint32_t entry_count;
  uint64_t index_offset;
  uint32_t metadata_size;
};

// One namespace's run of index records, validated.
struct QmaNamespaceIndexEntry {
  ResourceNamespace ns;
  uint32_t start_index;
  uint32_t entry_count;
};

// A span record as stored, before its namespace is validated.
struct QmaSpanRecord {
  std::array<uint8_t, ResourceNamespace::kSize> namespace_bytes;
  uint32_t start_index;
  uint32_t entry_count;
};

// One index record. The namespace stays in its raw stored form until asked
// for, so that enumerating an archive with one bad record fails only there.
struct QmaEntry {
  std::array<uint8_t, ResourceNamespace::kSize> namespace_bytes;
  uint32_t file_id;
  uint32_t type_id;
  uint64_t offset;
  uint32_t size;
  uint32_t comp_size;
  uint8_t flags;
  uint8_t storage_id;
  uint16_t reserved;

  DatResult<ResourceNamespace> namespace_id() const;
};

ReadResult<QmaHeader> read_qma_header(ByteCursor& in);
ReadResult<QmaSpanRecord> read_qma_span(ByteCursor& in);
ReadResult<QmaEntry> read_qma_entry(ByteCursor& in);

void write_qma_header(ByteWriter& out, const QmaHeader& header);
void write_qma_span(ByteWriter& out, const QmaSpanRecord& span);
void write_qma_span(ByteWriter& out, const QmaNamespaceIndexEntry& span);
void write_qma_entry(ByteWriter& out, const QmaEntry& entry);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ARCHIVE_QMA_FORMAT_H_
