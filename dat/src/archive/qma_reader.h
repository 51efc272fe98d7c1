#ifndef MOSAICOR_DAT_ARCHIVE_QMA_READER_H_
#define MOSAICOR_DAT_ARCHIVE_QMA_READER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/file_io.h"
#include "dat/src/archive/qma_format.h"
#include "dat/src/dat_error.h"
#include "dat/src/resource.h"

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

  // The resource's bytes, decompressed when stored as a frame.
  DatResult<Bytes> get_file_in_namespace(std::string_view label, uint32_t file_id) const;

 private:
  QmaReader(UniqueFd fd, uint64_t file_len, QmaHeader header,
            std::vector<QmaNamespaceIndexEntry> spans)
      : fd_(std::move(fd)), file_len_(file_len), header_(header), spans_(std::move(spans)) {}

  DatResult<QmaEntry> find_entry(const QmaNamespaceIndexEntry& span, uint32_t file_id) const;
  DatResult<Bytes> read_entry_data(const QmaEntry& entry) const;

  UniqueFd fd_;
  uint64_t file_len_;
  QmaHeader header_;
  std::vector<QmaNamespaceIndexEntry> spans_;
};

// Decodes zstd data expected to hold `capacity` bytes. Output longer than
// `capacity` and any decoder failure give nothing; shorter output is returned
// for the caller to judge. Memory grows with the output actually decoded,
// never with `capacity` alone.
std::optional<Bytes> decompress_zstd(std::span<const uint8_t> stored, uint32_t capacity);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_ARCHIVE_QMA_READER_H_
