#ifndef MOSAICOR_DAT_DAT_DATABASE_H_
#define MOSAICOR_DAT_DAT_DATABASE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <span>

#include "common/byte_cursor.h"
#include "common/expected_macros.h"
#include "common/read_error.h"
#include "dat/dat_error.h"
#include "dat/resource.h"
#include "dat/utils/decompress_lrs.h"
#include "dat/utils/mapped_file.h"

namespace mosaicor {

// Container layout. The header sits at a fixed offset; every block starts
// with the offset of the next block of its chain (0 in the last one).
inline constexpr uint64_t kDatHeaderOffset = 320;
inline constexpr size_t kDatHeaderSize = 80;
inline constexpr uint32_t kDatBlockLinkSize = 4;
// A directory node: 62 branch offsets, an entry count, 61 entry slots.
inline constexpr uint32_t kDatNodeSize = 1716;
inline constexpr size_t kDatNodeBranches = 62;
inline constexpr size_t kDatNodeEntrySlots = 61;
inline constexpr size_t kDatFileEntrySize = 24;
// bit_flags bit 0: the stored bytes are LZ-compressed (decompress_lrs).
inline constexpr uint32_t kDatCompressedFlag = 0x1;

struct DatHeader {
  uint32_t magic, block_size, file_size, dataset, subset, free_head, free_tail, free_count,
      root_offset, new_lru, old_lru, use_lru, master_map_id, engine_version, game_version;
  std::array<uint8_t, 16> version_string;
  uint32_t version_minor;
};

struct DatFileEntry {
  uint32_t bit_flags, id, offset, size, timestamp, version;
};

ReadResult<DatHeader> read_dat_header(ByteCursor& in);
ReadResult<DatFileEntry> read_dat_file_entry(ByteCursor& in);

// One open retail DAT container: its header and whole directory, loaded at
// open, and the file they describe. Read-only after open.
class DatDatabase {
 public:
  static DatResult<DatDatabase> open(const std::string& path);

  DatDatabase(DatDatabase&&) noexcept = default;
  DatDatabase& operator=(DatDatabase&&) noexcept = default;

  const DatHeader& header() const { return header_; }
  // Every directory entry by id; iteration order is unspecified.
  const std::unordered_map<uint32_t, DatFileEntry>& files() const { return files_; }

  // The file's bytes, decompressed when its entry says so.
  DatResult<Bytes> get_file(uint32_t id) const;
  // Exactly `size` bytes gathered from the block chain that starts at
  // `offset`.
  DatResult<Bytes> read_file_data(uint32_t offset, uint32_t size) const;
  // The same, written into `out`, which receives exactly out.size() bytes.
  DatResult<void> read_file_data_into(uint32_t offset, std::span<uint8_t> out) const;

  // The bytes get_file gives for `entry`, written straight into memory that
  // `memory.allocate(size)` hands out (and `memory.shrink_last(used)` trims
  // when decompressed output falls short). Compressed files pass through
  // `scratch` on the way. Nothing is allocated for a size the container
  // cannot hold.
  template <typename Memory>
  DatResult<std::span<const uint8_t>> get_file_into(const DatFileEntry& entry, Memory& memory,
                                                    Bytes& scratch) const;

  // Drops the container pages read so far from resident memory; see
  // MappedFile::release_resident_pages.
  void release_resident_pages() const { file_.release_resident_pages(); }
  // See MappedFile::read_ahead.
  void read_ahead(uint64_t offset, uint64_t length) const { file_.read_ahead(offset, length); }

  // The container file's length when it was opened.
  uint64_t container_length() const { return file_.length(); }
  // Whether the container was written to, cut or replaced since it was
  // opened.
  bool changed_since_open() const { return file_.changed_since_open(); }

 private:
  struct NodeLinks {
    std::array<uint32_t, kDatNodeBranches> branches;
    uint32_t entry_count;
  };

  DatDatabase(MappedFile file, const DatHeader& header)
      : file_(std::move(file)), header_(header) {}

  DatResult<void> read_directory();
  // Reads the node at `offset` into files_ and returns where its children are.
  DatResult<NodeLinks> read_node(uint32_t offset);

  MappedFile file_;
  DatHeader header_;
  std::unordered_map<uint32_t, DatFileEntry> files_;
};

template <typename Memory>
DatResult<std::span<const uint8_t>> DatDatabase::get_file_into(const DatFileEntry& entry,
                                                               Memory& memory,
                                                               Bytes& scratch) const {
  if (entry.size > file_.length()) return std::unexpected(DatError::io(IoError::unexpected_eof()));
  if ((entry.bit_flags & kDatCompressedFlag) == 0) {
    const std::span<uint8_t> out = memory.allocate(entry.size);
    MOSAICOR_RETURN_IF_ERROR(read_file_data_into(entry.offset, out));
    return out;
  }
  scratch.resize(entry.size);
  MOSAICOR_RETURN_IF_ERROR(read_file_data_into(entry.offset, scratch));
  const std::span<uint8_t> out = memory.allocate(lrs_output_bound(scratch));
  const size_t produced = decompress_lrs_into(scratch, out);
  memory.shrink_last(produced);
  return out.first(produced);
}

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_DAT_DATABASE_H_
