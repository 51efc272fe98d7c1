/*
 * Opens a QMA archive by checking its header, the index's bounds and the namespace span table,
 * then answers lookups with positional reads. A namespace label is found among the in-memory spans
 * by binary search, the span's index records are binary-searched by file id with one read per
 * probe, and the chosen entry's stored bytes are range-checked, read and, when flagged compressed,
 * decoded with zstd. Decoding uses a per-thread decoder context. Output is capped by the entry's
 * recorded size and by the most its stored bytes could expand to. A buffer is allocated up front
 * only for plausible sizes; otherwise it grows as output arrives.
 */
#include "dat/archive/qma_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "common/byte_cursor.h"
#include "common/expected_macros.h"

namespace mosaicor {
namespace {

// The buffer is sized before anything is read, so callers bound `length` against the file first;
// any failure of the positional read becomes DatError::io.
DatResult<Bytes> read_at(int fd, uint64_t offset, uint64_t length) {
  Bytes buffer(length);
  MOSAICOR_RETURN_IF_ERROR(read_exact_at_compat(fd, buffer, offset), DatError::io);
  return buffer;
}

// True when `current` does not sort strictly after `previous`, so a repeated namespace is rejected
// as well as a backward one: equal bytes give memcmp 0, which counts as "same or after".
bool same_or_after(const std::array<uint8_t, ResourceNamespace::kSize>& previous,
                   const std::array<uint8_t, ResourceNamespace::kSize>& current) {
  return std::memcmp(previous.data(), current.data(), ResourceNamespace::kSize) >= 0;
}

// The span table of the metadata block. The caller has checked that the block
// lies between the header and the index, so its length is backed by the file.
DatResult<std::vector<QmaNamespaceIndexEntry>> read_namespace_spans(int fd,
                                                                    uint64_t metadata_offset,
                                                                    uint32_t metadata_size,
                                                                    uint32_t entry_count) {
  std::vector<QmaNamespaceIndexEntry> spans;
  // Open refuses zero metadata when there are entries, so an empty table is reached only for an
  // empty archive.
  if (metadata_size == 0) return spans;

  MOSAICOR_ASSIGN_OR_RETURN(const Bytes block, read_at(fd, metadata_offset, metadata_size));
  ByteCursor in(block);
  // A block of 1 to 3 bytes cannot hold the count and fails here as a record read error.
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t count, in.read<uint32_t>(), DatError::bin_read);

  // Computed in 64 bits so a huge count cannot wrap. For example, count 2 requires 4 + 2 × 40 =
  // 84, so metadata_size must be exactly 84; every span read below is then backed by the block.
  const uint64_t required = kQmaSpanCountSize + kQmaSpanRecordSize * uint64_t{count};
  if (metadata_size != required) {
    return std::unexpected(DatError::corruption(fmt::format(
        "QMA metadata size mismatch: header says {}, metadata contents require {}", metadata_size,
        required)));
  }

  spans.reserve(count);
  // Only compared from the second record on, so its zeroed start never matters.
  std::array<uint8_t, ResourceNamespace::kSize> previous{};
  uint32_t expected = 0;
  for (uint32_t i = 0; i < count; ++i) {
    MOSAICOR_ASSIGN_OR_RETURN(const QmaSpanRecord record, read_qma_span(in), DatError::bin_read);
    MOSAICOR_ASSIGN_OR_RETURN(const ResourceNamespace ns,
                     ResourceNamespace::from_bytes(record.namespace_bytes));
    if (i > 0 && same_or_after(previous, record.namespace_bytes)) {
      return std::unexpected(DatError::corruption("QMA namespace metadata is not strictly sorted"));
    }
    // Spans must tile the index in order with no gaps: with spans (0,3) and (3,2), `expected` goes
    // 0 → 3 → 5.
    if (record.start_index != expected) {
      return std::unexpected(DatError::corruption(
          fmt::format("QMA namespace metadata is not contiguous: expected start {}, found {}",
                      expected, record.start_index)));
    }
    uint32_t end;
    // start_index + entry_count can exceed 32 bits, for example start 5 with count 0xFFFFFFFE, and
    // would wrap without this check.
    if (__builtin_add_overflow(record.start_index, record.entry_count, &end)) {
      return std::unexpected(DatError::corruption("QMA namespace span overflow"));
    }
    if (end > entry_count) {
      return std::unexpected(DatError::corruption(fmt::format(
          "QMA namespace span exceeds total entry count ({} > {})", end, entry_count)));
    }
    spans.push_back(QmaNamespaceIndexEntry{ns, record.start_index, record.entry_count});
    previous = record.namespace_bytes;
    expected = end;
  }
  // Together with the contiguity check, this makes every index position belong to exactly one
  // span.
  if (expected != entry_count) {
    return std::unexpected(DatError::corruption(fmt::format(
        "QMA namespace metadata covered {} entries but header declares {}", expected,
        entry_count)));
  }
  return spans;
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// One decoder context per thread: lookups reuse its tables, and a reader
// shared between threads never contends for it.
ZSTD_DCtx* thread_decoder() {
  // Created on each thread's first call and freed by DCtxDeleter at thread exit; creation can
  // yield null, which both decoding entry points check.
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  return dctx.get();
}

// zstd's densest encoding is an RLE block: 4 bytes that stand for at most
// 128 KiB. No data can decode to more than this many times its own length,
// so no output buffer needs to be larger.
constexpr uint64_t kMaxZstdExpansion = 32768;

// Output up to this much is allocated in one go before decoding. Beyond it,
// the frame must prove its length by decoding into a growing buffer: a header
// may claim any content size, and a small frame claiming gigabytes would
// otherwise get them.
constexpr uint64_t kEagerOutputFloor = uint64_t{1} << 20;
// Together with the floor: eager = max(1 MiB, 32 × stored length), so 100 KiB of stored bytes may
// be decoded into 3.2 MiB allocated at once.
constexpr uint64_t kEagerOutputRatio = 32;

// zstd's own default limit on the streaming decoder's window; larger windows
// are accepted only for output that can need them.
constexpr int kDefaultWindowLog = 27;

// The smallest power-of-two window, starting at 2^27, that covers `limit`, capped at the library's
// maximum. For a 200 MiB limit, 2^27 is too small, so the result is 28.
int window_log_for(uint64_t limit) {
  int log = kDefaultWindowLog;
  while (log < 63 && (uint64_t{1} << log) < limit) ++log;
  return std::min(log, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
}

// The content sizes that the frames in `stored` declare, summed; unknown when
// any frame leaves its size out, an error when the frames cannot be walked.
unsigned long long declared_content_size(std::span<const uint8_t> stored) {
  // Empty input skips the loop and declares 0.
  unsigned long long total = 0;
  for (size_t pos = 0; pos < stored.size();) {
    const uint8_t* frame = stored.data() + pos;
    const size_t left = stored.size() - pos;
    const unsigned long long content = ZSTD_getFrameContentSize(frame, left);
    // A single frame without a size makes the whole total unknown, which sends the caller to the
    // growing decoder.
    if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN) return content;
    if (__builtin_add_overflow(total, content, &total)) return ZSTD_CONTENTSIZE_ERROR;
    // The frame's full stored length is needed to step to the next frame; a frame cut short fails
    // here.
    const size_t length = ZSTD_findFrameCompressedSize(frame, left);
    if (ZSTD_isError(length)) return ZSTD_CONTENTSIZE_ERROR;
    pos += length;
  }
  return total;
}

std::optional<Bytes> decode_whole(ZSTD_DCtx* dctx, std::span<const uint8_t> stored,
                                  uint64_t length) {
  // The output is exactly `length`; ZSTD_decompressDCtx fails rather than write past it. Shorter
  // output is trimmed, and callers compare sizes.
  Bytes out(length);
  // Gives the decoder a non-null destination when `length` is 0.
  uint8_t empty;
  const size_t written =
      ZSTD_decompressDCtx(dctx, out.empty() ? &empty : out.data(), out.size(), stored.data(),
                          stored.size());
  if (ZSTD_isError(written)) return std::nullopt;
  out.resize(written);
  return out;
}

// Decodes into a buffer that doubles as output arrives, up to `limit` bytes.
// A single spare byte is offered once the limit is reached, to tell output
// that ends exactly there from output that would overrun it.
std::optional<Bytes> decode_growing(ZSTD_DCtx* dctx, std::span<const uint8_t> stored,
                                    uint64_t limit, uint64_t first_size) {
  // The context is shared with decode_whole and with earlier calls on this thread, so parameters
  // are reset before a window limit is set for this call.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, window_log_for(limit)))) {
    return std::nullopt;
  }
  // Starts at min(limit, first_size). When limit is 0, the loop goes straight to the one-byte
  // spare probe.
  Bytes out(std::min(limit, first_size));
  size_t produced = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  for (;;) {
    // Doubles, with at least 4096 bytes, never past the limit. For limit 10000 and a first size of
    // 4096, sizes go 4096 → 8192 → 10000.
    if (produced == out.size() && out.size() < limit) {
      out.resize(std::min<uint64_t>(limit, std::max<uint64_t>(out.size() * 2, 4096)));
    }
    uint8_t spare;
    // Once the buffer is full at the limit, the decoder gets only the spare byte; anything written
    // there means the output would exceed the limit.
    const bool at_limit = produced == out.size();
    ZSTD_outBuffer dst = at_limit ? ZSTD_outBuffer{&spare, 1, 0}
                                  : ZSTD_outBuffer{out.data(), out.size(), produced};
    const size_t consumed_before = in.pos;
    const size_t written_before = dst.pos;
    const size_t hint = ZSTD_decompressStream(dctx, &dst, &in);
    if (ZSTD_isError(hint)) return std::nullopt;
    if (at_limit && dst.pos > 0) return std::nullopt;
    // Progress into the spare byte is never counted, since that output is refused above.
    if (!at_limit) produced = dst.pos;
    // A hint of 0 ends a frame; decoding stops only when that coincides with all input being
    // consumed, so later frames are still decoded.
    if (hint == 0 && in.pos == in.size) break;
    // No progress with room to write means the input ended inside a frame.
    if (in.pos == consumed_before && dst.pos == written_before) return std::nullopt;
  }
  // Gives back capacity left over from the last doubling.
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

}  // namespace

std::optional<Bytes> decompress_zstd(std::span<const uint8_t> stored, uint32_t capacity) {
  ZSTD_DCtx* dctx = thread_decoder();
  if (dctx == nullptr) return std::nullopt;
  // Output beyond either bound cannot be valid. For example, 10 stored bytes with a 1 MiB capacity
  // give a limit of 327680.
  const uint64_t limit = std::min<uint64_t>(capacity, kMaxZstdExpansion * stored.size());
  const uint64_t eager = std::max(kEagerOutputFloor, kEagerOutputRatio * stored.size());

  const unsigned long long declared = declared_content_size(stored);
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  // Without declared sizes, the output must prove its length by decoding, up to the limit.
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decode_growing(dctx, stored, limit, eager);
  // The decoder holds every frame to its declared size, so a declaration
  // beyond the limit can only end in overrun or corruption.
  if (declared > limit) return std::nullopt;
  // A plausible declared size is allocated exactly; frames that produce more fail inside the
  // decoder.
  if (declared <= eager) return decode_whole(dctx, stored, declared);
  // A large but permitted declaration is trusted only as far as decoding reaches, growing from the
  // eager size toward it.
  return decode_growing(dctx, stored, declared, eager);
}

std::optional<size_t> decompress_zstd_into(std::span<const uint8_t> stored,
                                           std::span<uint8_t> out) {
  ZSTD_DCtx* dctx = thread_decoder();
  if (dctx == nullptr) return std::nullopt;
  // A non-null destination for an empty `out`.
  uint8_t empty;
  const size_t written = ZSTD_decompressDCtx(dctx, out.empty() ? &empty : out.data(), out.size(),
                                             stored.data(), stored.size());
  if (ZSTD_isError(written)) return std::nullopt;
  return written;
}

DatResult<QmaReader> QmaReader::open(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd fd, open_input_file(path),
                   [&](IoError e) { return DatError::path_error(path, std::move(e)); });

  // Fails when the file is shorter than the 24-byte header.
  MOSAICOR_ASSIGN_OR_RETURN(const Bytes header_bytes, read_at(fd.get(), 0, kQmaHeaderSize));
  ByteCursor header_in(header_bytes);
  MOSAICOR_ASSIGN_OR_RETURN(const QmaHeader header, read_qma_header(header_in), DatError::bin_read);
  if (header.magic != kQmaMagic) return std::unexpected(DatError::invalid_magic("QMA"));
  if (header.version != kQmaVersion) {
    return std::unexpected(DatError::unsupported_version(header.version));
  }

  // The size taken here bounds every later range check, and the stamp is kept for
  // changed_since_open.
  MOSAICOR_ASSIGN_OR_RETURN(const FileStamp stamp, file_stamp(fd.get()), DatError::io);
  const uint64_t file_len = stamp.size;

  uint32_t index_len;
  // 32-bit arithmetic: counts above kQmaMaxEntries overflow here and are refused.
  if (__builtin_mul_overflow(header.entry_count, uint32_t{kQmaEntryRecordSize}, &index_len)) {
    return std::unexpected(DatError::corruption("QMA index size overflow"));
  }
  uint64_t index_end;
  if (__builtin_add_overflow(header.index_offset, uint64_t{index_len}, &index_end)) {
    return std::unexpected(DatError::corruption("QMA index range overflow"));
  }
  if (index_end > file_len) {
    return std::unexpected(DatError::corruption(
        fmt::format("QMA index extends beyond file size ({} > {})", index_end, file_len)));
  }
  // The metadata block ends at index_offset. For example, index_offset 1000 with metadata_size 84
  // places it at 916, which must not reach into the 24-byte header.
  if (header.index_offset < header.metadata_size) {
    return std::unexpected(DatError::corruption("QMA metadata offset underflow"));
  }
  const uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < kQmaHeaderSize) {
    return std::unexpected(DatError::corruption(
        fmt::format("QMA metadata offset {} is within header area", metadata_offset)));
  }
  if (header.metadata_size == 0 && header.entry_count != 0) {
    return std::unexpected(
        DatError::corruption("QMA v2 archives with entries must include namespace metadata"));
  }

  // Only the spans stay in memory; index records are read on demand.
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<QmaNamespaceIndexEntry> spans,
                   read_namespace_spans(fd.get(), metadata_offset, header.metadata_size,
                                        header.entry_count));
  return QmaReader(std::move(fd), stamp, header, std::move(spans));
}

DatResult<QmaEntry> QmaReader::read_entry_at(uint32_t index) const {
  if (index >= header_.entry_count) {
    return std::unexpected(DatError::other(fmt::format(
        "QMA entry position {} is beyond the archive's {} entries", index, header_.entry_count)));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<QmaEntry> entries, read_entries(index, 1));
  return entries.front();
}

DatResult<std::vector<QmaEntry>> QmaReader::read_entries(uint32_t first, uint32_t count) const {
  // Written as count > entry_count − first so that first + count cannot overflow. A first equal to
  // entry_count is refused even when count is 0.
  if (first >= header_.entry_count || count > header_.entry_count - first) {
    return std::unexpected(DatError::other(
        fmt::format("QMA entry positions {} to {} are beyond the archive's {} entries", first,
                    uint64_t{first} + count, header_.entry_count)));
  }
  // The arithmetic is 64-bit because the record size is uint64_t; open checked that the whole
  // index lies within the file.
  MOSAICOR_ASSIGN_OR_RETURN(const Bytes records,
                   read_at(fd_.get(), header_.index_offset + kQmaEntryRecordSize * first,
                           kQmaEntryRecordSize * count));
  ByteCursor in(records);
  std::vector<QmaEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    MOSAICOR_ASSIGN_OR_RETURN(const QmaEntry entry, read_qma_entry(in), DatError::bin_read);
    entries.push_back(entry);
  }
  return entries;
}

DatResult<Bytes> QmaReader::get_file_in_namespace(std::string_view label,
                                                  uint32_t file_id) const {
  MOSAICOR_ASSIGN_OR_RETURN(const ResourceNamespace ns, ResourceNamespace::create(label));
  // Needs spans_ ordered as ResourceNamespace's < compares; open checked that they are strictly
  // ascending by stored bytes.
  auto span = std::lower_bound(
      spans_.begin(), spans_.end(), ns,
      [](const QmaNamespaceIndexEntry& s, const ResourceNamespace& key) { return s.ns < key; });
  // An empty span is turned away here, because find_entry computes its upper bound as start +
  // count − 1, which would underflow for a count of 0.
  if (span == spans_.end() || span->ns != ns || span->entry_count == 0) {
    return std::unexpected(DatError::not_found(file_id));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const QmaEntry entry, find_entry(*span, file_id));
  return read_entry_data(entry);
}

// Binary search over the span's index records, one positional read per probe.
// The spans were validated at open, so every probed position is inside the
// index.
DatResult<QmaEntry> QmaReader::find_entry(const QmaNamespaceIndexEntry& span,
                                          uint32_t file_id) const {
  uint32_t lo = span.start_index;
  // The search bound is inclusive. It assumes file ids ascend within the span, which the reader
  // does not verify; in an unsorted span a present id can be reported as not found.
  uint32_t hi = span.start_index + span.entry_count - 1;
  while (lo <= hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    MOSAICOR_ASSIGN_OR_RETURN(const QmaEntry entry, read_entry_at(mid));
    if (entry.file_id == file_id) return entry;
    if (entry.file_id > file_id) {
      // With mid at the span's start, mid − 1 could wrap below 0 when the start is 0, so the
      // search stops instead.
      if (mid == span.start_index) break;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<void> QmaReader::check_stored_range(const QmaEntry& entry) const {
  uint64_t end;
  // offset + comp_size could wrap 64 bits and then slip past the bounds check.
  if (__builtin_add_overflow(entry.offset, uint64_t{entry.comp_size}, &end)) {
    return std::unexpected(DatError::corruption(
        fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", entry.file_id,
                    entry.offset, entry.comp_size)));
  }
  // Compared with the length at open; a file cut short later shows up as a read error instead.
  if (end > file_len_) {
    return std::unexpected(DatError::corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
        entry.file_id, entry.offset, entry.comp_size, file_len_)));
  }
  return {};
}

DatResult<void> QmaReader::read_stored(const QmaEntry& entry, std::span<uint8_t> out) const {
  MOSAICOR_RETURN_IF_ERROR(read_exact_at_compat(fd_.get(), out, entry.offset), DatError::io);
  return {};
}

bool QmaReader::decodes_in_place(const QmaEntry& entry) {
  // The same threshold decompress_zstd uses for eager allocation. For comp_size 1000, the
  // threshold is max(1 MiB, 32000) = 1 MiB, so an entry recording 2 MiB must grow its buffer
  // instead.
  return entry.size <= std::max(kEagerOutputFloor, kEagerOutputRatio * entry.comp_size);
}

DatResult<Bytes> QmaReader::decompress_entry(const QmaEntry& entry,
                                             std::span<const uint8_t> stored) {
  // Passing the recorded size as capacity makes longer output fail inside the decoder; shorter
  // output is caught by the size check below.
  auto data = decompress_zstd(stored, entry.size);
  if (!data) return std::unexpected(DatError::decompression_failed(entry.file_id));
  if (data->size() != entry.size) {
    return std::unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                    entry.size, data->size())));
  }
  return std::move(*data);
}

DatResult<void> QmaReader::decompress_entry_into(const QmaEntry& entry,
                                                 std::span<const uint8_t> stored,
                                                 std::span<uint8_t> out) {
  // The decoder holds every frame to the room it is given, as
  // decompress_zstd holds it to the recorded size.
  const auto written = decompress_zstd_into(stored, out);
  if (!written) return std::unexpected(DatError::decompression_failed(entry.file_id));
  if (*written != entry.size) {
    return std::unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                    entry.size, *written)));
  }
  return {};
}

DatResult<Bytes> QmaReader::read_entry_data(const QmaEntry& entry) const {
  MOSAICOR_RETURN_IF_ERROR(check_stored_range(entry));
  // Allocated only after the range check, so its size is bounded by the file's length.
  Bytes stored(entry.comp_size);
  MOSAICOR_RETURN_IF_ERROR(read_stored(entry, stored));
  // Uncompressed entries are returned as stored; their `size` field is not compared.
  if ((entry.flags & kQmaFlagCompressed) == 0) return stored;
  return decompress_entry(entry, stored);
}

bool QmaReader::changed_since_open() const {
  auto now = file_stamp(fd_.get());
  // When the stamp cannot be read now, the archive is reported as unchanged.
  return now && *now != stamp_;
}

}  // namespace mosaicor
