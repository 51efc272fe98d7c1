#ifndef MOSAICOR_DAT_ARCHIVE_QMA_READER_H_
#define MOSAICOR_DAT_ARCHIVE_QMA_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected_macros.h"
#include "common/file_io.h"
#include "dat/archive/qma_format.h"
#include "dat/dat_error.h"
#include "dat/resource.h"
#include "dat/utils/input_file.h"

namespace mosaicor {

// A QMA archive opened for lookups. Opening validates the header and the
// namespace span table and keeps only those in memory; every lookup reads the
// index records and entry data it needs positionally, so one reader may serve
// several callers at once.
class QmaReader {
 public:
  static DatResult<QmaReader> open(const std::string& path);

  QmaReader(QmaReader&&) noexcept = default;
  QmaReader& operator=(QmaReader&&) noexcept = default;

  const QmaHeader& header() const { return header_; }
  uint32_t entry_count() const { return header_.entry_count; }
  const std::vector<QmaNamespaceIndexEntry>& spans() const { return spans_; }
  // The file's length when it was opened.
  uint64_t file_len() const { return file_len_; }

  // The index record at `index`, undecoded beyond its fields. Positions at or
  // beyond entry_count() are refused.
  DatResult<QmaEntry> read_entry_at(uint32_t index) const;

  // The `count` index records from position `first` on, in one read; for
  // walking the whole index. The range must lie below entry_count().
  DatResult<std::vector<QmaEntry>> read_entries(uint32_t first, uint32_t count) const;

  // The resource's bytes, decompressed when stored as a frame.
  DatResult<Bytes> get_file_in_namespace(std::string_view label, uint32_t file_id) const;

  // The bytes that a lookup resolving to `entry` gives, written straight
  // into memory that `memory.allocate(size)` hands out; output that must
  // prove its length by decoding is handed over with `memory.keep(bytes)`.
  // A compressed entry's stored bytes pass through `scratch`. Nothing is
  // allocated that the stored bytes could not fill.
  template <typename Memory>
  DatResult<std::span<const uint8_t>> read_entry_data_into(const QmaEntry& entry, Memory& memory,
                                                           Bytes& scratch) const;

  // Whether the archive was written to, cut or replaced since it was opened.
  bool changed_since_open() const;

 private:
  QmaReader(UniqueFd fd, FileStamp stamp, QmaHeader header,
            std::vector<QmaNamespaceIndexEntry> spans)
      : fd_(std::move(fd)),
        stamp_(stamp),
        file_len_(stamp.size),
        header_(header),
        spans_(std::move(spans)) {}

  DatResult<QmaEntry> find_entry(const QmaNamespaceIndexEntry& span, uint32_t file_id) const;
  DatResult<Bytes> read_entry_data(const QmaEntry& entry) const;
  // Whether the entry's stored bytes lie within the file.
  DatResult<void> check_stored_range(const QmaEntry& entry) const;
  // The entry's stored bytes (out.size() of them), range already checked.
  DatResult<void> read_stored(const QmaEntry& entry, std::span<uint8_t> out) const;
  // Whether a compressed entry's output can be given its recorded size
  // before decoding: only for sizes its stored bytes could plausibly reach.
  static bool decodes_in_place(const QmaEntry& entry);
  static DatResult<Bytes> decompress_entry(const QmaEntry& entry, std::span<const uint8_t> stored);
  static DatResult<void> decompress_entry_into(const QmaEntry& entry,
                                               std::span<const uint8_t> stored,
                                               std::span<uint8_t> out);

  UniqueFd fd_;
  FileStamp stamp_;
  uint64_t file_len_;
  QmaHeader header_;
  std::vector<QmaNamespaceIndexEntry> spans_;
};

template <typename Memory>
DatResult<std::span<const uint8_t>> QmaReader::read_entry_data_into(const QmaEntry& entry,
                                                                    Memory& memory,
                                                                    Bytes& scratch) const {
  // Stored bytes beyond the file fail before anything is allocated for them.
  MOSAICOR_RETURN_IF_ERROR(check_stored_range(entry));
  if ((entry.flags & kQmaFlagCompressed) == 0) {
    const std::span<uint8_t> out = memory.allocate(entry.comp_size);
    MOSAICOR_RETURN_IF_ERROR(read_stored(entry, out));
    return out;
  }
  scratch.resize(entry.comp_size);
  MOSAICOR_RETURN_IF_ERROR(read_stored(entry, scratch));
  if (!decodes_in_place(entry)) {
    MOSAICOR_ASSIGN_OR_RETURN(Bytes data, decompress_entry(entry, scratch));
    return memory.keep(std::move(data));
  }
  const std::span<uint8_t> out = memory.allocate(entry.size);
  MOSAICOR_RETURN_IF_ERROR(decompress_entry_into(entry, scratch, out));
  return out;
}

// Decodes zstd data expected to hold `capacity` bytes. Output longer than
// `capacity` and any decoder failure give nothing; shorter output is returned
// for the caller to judge. Memory grows with the output actually decoded,
// never with `capacity` alone.
std::optional<Bytes> decompress_zstd(std::span<const uint8_t> stored, uint32_t capacity);

// Decodes zstd data into `out`; gives the number of bytes written, or nothing
// when the decoder fails or the output would not fit.
std::optional<size_t> decompress_zstd_into(std::span<const uint8_t> stored,
                                           std::span<uint8_t> out);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ARCHIVE_QMA_READER_H_
