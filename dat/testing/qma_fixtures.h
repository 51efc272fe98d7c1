#ifndef MOSAICOR_DAT_TESTING_QMA_FIXTURES_H_
#define MOSAICOR_DAT_TESTING_QMA_FIXTURES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dat/archive/qma_format.h"
#include "dat/resource.h"

namespace mosaicor {

// A label's stored form without validation: its bytes, cut at 32, then zeros.
std::array<uint8_t, ResourceNamespace::kSize> qma_namespace_bytes(std::string_view label);

QmaSpanRecord qma_span(std::string_view label, uint32_t start_index, uint32_t entry_count);

Bytes encode_qma_header(const QmaHeader& header);

// One zstd frame of `data` at level 3; without `declare_size` the frame
// header leaves the content size out, as streaming encoders do.
Bytes qma_zstd_frame(std::span<const uint8_t> data, bool declare_size = true);

// Lays out a QMA file field by field, so tests and fuzzers can write archives
// the stream writer never would: any header value, any span table, index
// records pointing anywhere. Left alone, it produces a well-formed archive
// whose index is in the order the entries were added.
class QmaFileBuilder {
 public:
  // Header fields left unset take the values of the laid-out file.
  struct HeaderOverrides {
    std::optional<std::array<uint8_t, 4>> magic;
    std::optional<uint32_t> version;
    std::optional<uint32_t> entry_count;
    std::optional<uint64_t> index_offset;
    std::optional<uint32_t> metadata_size;
  };
  HeaderOverrides header;

  // Appends `stored` to the entry data and an index record describing it
  // (size = comp_size = stored length). The record stays editable through the
  // returned reference until the next add.
  QmaEntry& add_stored(std::string_view label, uint32_t file_id, Bytes stored,
                       uint8_t flags = 0);
  // Appends the level-3 frame of `data` with flags 0x01 and size = data length.
  QmaEntry& add_compressed(std::string_view label, uint32_t file_id, std::span<const uint8_t> data,
                           bool declare_size = true);

  std::vector<QmaEntry>& entries() { return entries_; }

  // Replaces the spans derived from the runs of equal namespaces in the index.
  void set_spans(std::vector<QmaSpanRecord> spans) { spans_ = std::move(spans); }
  // Replaces the whole metadata block, span count included.
  void set_metadata_block(Bytes block) { metadata_block_ = std::move(block); }

  Bytes build() const;

 private:
  std::vector<QmaSpanRecord> derived_spans() const;

  Bytes data_;
  std::vector<QmaEntry> entries_;
  std::optional<std::vector<QmaSpanRecord>> spans_;
  std::optional<Bytes> metadata_block_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_TESTING_QMA_FIXTURES_H_
