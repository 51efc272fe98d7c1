/*
 * Encodes QMA archives for tests: namespace bytes, span records, headers and zstd frames, plus
 * QmaFileBuilder. The builder collects entry bytes and index records in the order they are added.
 * build then lays out the header, the entry data, the metadata block and finally the index. Each
 * record's offset is fixed when it is added, counting from the end of the header, so build must
 * write the data straight after the header for those offsets to hold.
 */
#include "dat/testing/qma_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zstd.h>

#include "common/byte_writer.h"

namespace mosaicor {

std::array<uint8_t, ResourceNamespace::kSize> qma_namespace_bytes(std::string_view label) {
  std::array<uint8_t, ResourceNamespace::kSize> bytes{};
  // value-initialised zeros pad the array. For example, "eor/portal" fills 10 bytes, and
  // everything after stays 0.
  std::memcpy(bytes.data(), label.data(), std::min(label.size(), bytes.size()));
  return bytes;
}

QmaSpanRecord qma_span(std::string_view label, uint32_t start_index, uint32_t entry_count) {
  return QmaSpanRecord{qma_namespace_bytes(label), start_index, entry_count};
}

Bytes encode_qma_header(const QmaHeader& header) {
  ByteWriter out;
  write_qma_header(out, header);
  return out.take();
}

Bytes qma_zstd_frame(std::span<const uint8_t> data, bool declare_size) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (cctx == nullptr) std::abort();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  // A buffer of the compress bound lets each path finish the frame in a single call.
  Bytes frame(ZSTD_compressBound(data.size()));
  size_t length;
  if (declare_size) {
    // ZSTD_compress2 reads its settings from the context, so the level and content-size flag set
    // above apply.
    length = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  } else {
    // The one-shot call always knows the size; a stream without a pledged
    // size does not.
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    length = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
    // With ZSTD_e_end the return value is the number of bytes still to flush. 0 means the frame is
    // complete and out.pos is its length. Anything else is turned into (size_t)-1, which
    // ZSTD_isError reports, so the abort below catches it.
    if (!ZSTD_isError(length)) length = length == 0 ? out.pos : static_cast<size_t>(-1);
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(length)) std::abort();
  frame.resize(length);
  return frame;
}

QmaEntry& QmaFileBuilder::add_stored(std::string_view label, uint32_t file_id, Bytes stored,
                                     uint8_t flags) {
  const auto length = static_cast<uint32_t>(stored.size());
  entries_.push_back(QmaEntry{qma_namespace_bytes(label), file_id, 0,
                              kQmaHeaderSize + data_.size(), length, length, flags, 0, 0});
  data_.insert(data_.end(), stored.begin(), stored.end());
  return entries_.back();
}

QmaEntry& QmaFileBuilder::add_compressed(std::string_view label, uint32_t file_id,
                                         std::span<const uint8_t> data, bool declare_size) {
  QmaEntry& entry =
      add_stored(label, file_id, qma_zstd_frame(data, declare_size), kQmaFlagCompressed);
  // comp_size keeps the frame's length; only size is replaced by the uncompressed length.
  entry.size = static_cast<uint32_t>(data.size());
  return entry;
}

// Makes one span per run of consecutive equal namespaces. A namespace that comes back after
// another gets a second span: portal, portal, cell, portal gives (portal,0,2), (cell,2,1),
// (portal,3,1).
std::vector<QmaSpanRecord> QmaFileBuilder::derived_spans() const {
  std::vector<QmaSpanRecord> spans;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (spans.empty() || spans.back().namespace_bytes != entries_[i].namespace_bytes) {
      spans.push_back(QmaSpanRecord{entries_[i].namespace_bytes, static_cast<uint32_t>(i), 0});
    }
    ++spans.back().entry_count;
  }
  return spans;
}

Bytes QmaFileBuilder::build() const {
  // The metadata size counts the span-count field plus one record per span, and the index starts
  // after data and metadata. Header overrides change only what the header says, never this layout.
  const std::vector<QmaSpanRecord> spans = spans_ ? *spans_ : derived_spans();
  const uint64_t metadata_size = metadata_block_
                                     ? metadata_block_->size()
                                     : kQmaSpanCountSize + kQmaSpanRecordSize * spans.size();
  const uint64_t index_offset = kQmaHeaderSize + data_.size() + metadata_size;
  ByteWriter out;
  write_qma_header(out, QmaHeader{
                            header.magic.value_or(kQmaMagic),
                            header.version.value_or(kQmaVersion),
                            header.entry_count.value_or(static_cast<uint32_t>(entries_.size())),
                            header.index_offset.value_or(index_offset),
                            header.metadata_size.value_or(static_cast<uint32_t>(metadata_size)),
                        });
  out.bytes(data_);
  if (metadata_block_) {
    out.bytes(*metadata_block_);
  } else {
    out.u32(static_cast<uint32_t>(spans.size()));
    for (const QmaSpanRecord& span : spans) write_qma_span(out, span);
  }
  for (const QmaEntry& entry : entries_) write_qma_entry(out, entry);
  return out.take();
}

}  // namespace mosaicor
