#include "dat/archive/qma_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/byte_writer.h"
#include "common/expected_macros.h"
#include "common/read_error.h"

namespace mosaicor {
namespace {

constexpr int kCompressionLevel = 3;

// A record that could not be written fails as a record, the way a buffered
// stream reports it.
DatError record_write_failed(IoError error) { return DatError::bin_read(ReadError::io(error)); }

DatResult<uint64_t> current_position(int fd) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return std::unexpected(DatError::io(IoError::from_errno(errno)));
  return static_cast<uint64_t>(position);
}

// Gathers records and hands them to the file in large writes. When appending
// a record spills the buffer, the file's error is that record's failure, as a
// buffered stream reports it; the closing flush reports it as plain I/O.
class BufferedRecordWriter {
 public:
  explicit BufferedRecordWriter(int fd) : fd_(fd), buffer_(kCapacity) {}

  template <typename Encode>
  DatResult<void> write(Encode&& encode) {
    std::forward<Encode>(encode)(buffer_);
    if (buffer_.size() < kCapacity) return {};
    MOSAICOR_RETURN_IF_ERROR(spill(), record_write_failed);
    return {};
  }

  DatResult<void> flush() {
    MOSAICOR_RETURN_IF_ERROR(spill(), DatError::io);
    return {};
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;

  std::expected<void, IoError> spill() {
    auto written = write_all(fd_, buffer_.buffer());
    buffer_.clear();
    return written;
  }

  int fd_;
  ByteWriter buffer_;
};

bool key_less(const QmaEntry& a, const QmaEntry& b) {
  const int c = std::memcmp(a.namespace_bytes.data(), b.namespace_bytes.data(),
                            ResourceNamespace::kSize);
  if (c != 0) return c < 0;
  return a.file_id < b.file_id;
}

// One span per run of equal namespaces in the sorted index.
DatResult<std::vector<QmaNamespaceIndexEntry>> spans_of(const std::vector<QmaEntry>& sorted) {
  std::vector<QmaNamespaceIndexEntry> spans;
  for (size_t start = 0; start < sorted.size();) {
    size_t end = start + 1;
    while (end < sorted.size() && sorted[end].namespace_bytes == sorted[start].namespace_bytes) {
      ++end;
    }
    MOSAICOR_ASSIGN_OR_RETURN(const ResourceNamespace ns,
                     ResourceNamespace::from_bytes(sorted[start].namespace_bytes));
    spans.push_back(QmaNamespaceIndexEntry{ns, static_cast<uint32_t>(start),
                                           static_cast<uint32_t>(end - start)});
    start = end;
  }
  return spans;
}

}  // namespace

void QmaStreamWriter::CCtxDeleter::operator()(ZSTD_CCtx_s* cctx) const { ZSTD_freeCCtx(cctx); }

QmaStreamWriter::QmaStreamWriter(UniqueFd fd) : fd_(std::move(fd)) {}
QmaStreamWriter::QmaStreamWriter(QmaStreamWriter&&) noexcept = default;
QmaStreamWriter& QmaStreamWriter::operator=(QmaStreamWriter&&) noexcept = default;
QmaStreamWriter::~QmaStreamWriter() = default;

DatResult<QmaStreamWriter> QmaStreamWriter::create(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, create_truncate(path), DatError::io);
  return create(std::move(fd));
}

DatResult<QmaStreamWriter> QmaStreamWriter::create(UniqueFd fd) {
  ByteWriter placeholder(kQmaHeaderSize);
  write_qma_header(placeholder, QmaHeader{kQmaMagic, kQmaVersion, 0, 0, 0});
  MOSAICOR_RETURN_IF_ERROR(write_all(fd.get(), placeholder.buffer()), record_write_failed);
  return QmaStreamWriter(std::move(fd));
}

DatResult<void> QmaStreamWriter::add(std::string_view label, uint32_t file_id, uint32_t type_id,
                                     Bytes data) {
  return write_entry(label, file_id, type_id, std::move(data), false);
}

DatResult<void> QmaStreamWriter::write_entry(std::string_view label, uint32_t file_id,
                                             uint32_t type_id, Bytes data,
                                             bool skip_enumeration) {
  // Owned here so the bytes are released before returning, whatever happens.
  const Bytes owned = std::move(data);
  MOSAICOR_ASSIGN_OR_RETURN(const ResourceNamespace ns, ResourceNamespace::create(label));
  if (owned.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(DatError::other(fmt::format(
        "QMA entry {}:0x{:08X} holds {} bytes; an archive entry must be shorter than 4 GiB", label,
        file_id, owned.size())));
  }
  // Recorded before anything can fail, so a half-written entry is never
  // written a second time under the same key.
  if (!added_.insert(ResourceKey{ns, file_id}).second) {
    return std::unexpected(DatError::duplicate_namespaced_id(std::string(label), file_id));
  }

  uint8_t flags = skip_enumeration ? kQmaFlagSkipEnumeration : 0;
  const std::optional<Bytes> frame = compress(label, file_id, owned);
  if (frame) flags |= kQmaFlagCompressed;
  const Bytes& stored = frame ? *frame : owned;

  MOSAICOR_ASSIGN_OR_RETURN(const uint64_t offset, current_position(fd_.get()));
  MOSAICOR_RETURN_IF_ERROR(write_all(fd_.get(), stored), DatError::io);
  pending_.push_back(QmaEntry{ns.bytes(), file_id, type_id, offset,
                              static_cast<uint32_t>(owned.size()),
                              static_cast<uint32_t>(stored.size()), flags, 0, 0});
  return {};
}

std::optional<Bytes> QmaStreamWriter::compress(std::string_view label, uint32_t file_id,
                                               const Bytes& data) {
  // No frame is shorter than nothing.
  if (data.empty()) return std::nullopt;
  if (!cctx_) cctx_.reset(ZSTD_createCCtx());
  if (!cctx_) {
    spdlog::warn("Compression failed for {}:0x{:08X}: {}", label, file_id,
                 "cannot allocate a compression context");
    return std::nullopt;
  }
  // Room for one byte less than the data: a frame that does not fit is not
  // worth keeping, and the buffer never outgrows the entry.
  Bytes frame(data.size() - 1);
  const size_t length = ZSTD_compressCCtx(cctx_.get(), frame.data(), frame.size(), data.data(),
                                          data.size(), kCompressionLevel);
  if (ZSTD_isError(length)) {
    if (ZSTD_getErrorCode(length) != ZSTD_error_dstSize_tooSmall) {
      spdlog::warn("Compression failed for {}:0x{:08X}: {}", label, file_id,
                   ZSTD_getErrorName(length));
    }
    return std::nullopt;
  }
  frame.resize(length);
  return frame;
}

DatResult<void> QmaStreamWriter::finish() && {
  // Taken out of the writer so that every return below closes the file.
  UniqueFd fd = std::move(fd_);
  std::vector<QmaEntry> entries = std::move(pending_);
  added_.clear();
  cctx_.reset();

  if (entries.size() > kQmaMaxEntries) {
    return std::unexpected(DatError::other(
        fmt::format("QMA archive of {} entries exceeds the format's limit of {}", entries.size(),
                    kQmaMaxEntries)));
  }
  std::stable_sort(entries.begin(), entries.end(), key_less);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<QmaNamespaceIndexEntry> spans, spans_of(entries));

  MOSAICOR_ASSIGN_OR_RETURN(const uint64_t metadata_offset, current_position(fd.get()));
  BufferedRecordWriter out(fd.get());
  const auto span_count = static_cast<uint32_t>(spans.size());
  MOSAICOR_RETURN_IF_ERROR(out.write([&](ByteWriter& b) { b.u32(span_count); }));
  for (const QmaNamespaceIndexEntry& span : spans) {
    MOSAICOR_RETURN_IF_ERROR(out.write([&](ByteWriter& b) { write_qma_span(b, span); }));
  }
  MOSAICOR_RETURN_IF_ERROR(out.flush());

  MOSAICOR_ASSIGN_OR_RETURN(const uint64_t index_offset, current_position(fd.get()));
  for (const QmaEntry& entry : entries) {
    MOSAICOR_RETURN_IF_ERROR(out.write([&](ByteWriter& b) { write_qma_entry(b, entry); }));
  }
  MOSAICOR_RETURN_IF_ERROR(out.flush());

  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return std::unexpected(DatError::io(IoError::from_errno(errno)));
  }
  ByteWriter header(kQmaHeaderSize);
  write_qma_header(header, QmaHeader{kQmaMagic, kQmaVersion, static_cast<uint32_t>(entries.size()),
                                     index_offset,
                                     static_cast<uint32_t>(index_offset - metadata_offset)});
  MOSAICOR_RETURN_IF_ERROR(write_all(fd.get(), header.buffer()), record_write_failed);
  // A failed close can mean the data never reached the disk.
  MOSAICOR_RETURN_IF_ERROR(fd.close(), DatError::io);
  return {};
}

}  // namespace mosaicor
