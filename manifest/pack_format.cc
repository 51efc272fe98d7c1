/*
 * Writes and reads pack files. A pack is a header (magic, version byte, three zero bytes), then
 * the stored entries back to back, then one index record per entry, then a footer of index offset,
 * entry count, CRC-32 and trailer magic. EntryCompressor decides per entry whether the zstd frame
 * or the raw bytes are kept. PackWriter appends the stored bytes and records their offsets, and
 * finish_into adds the index and footer. Readers check the header, then the footer that locates
 * the index, then the index against its CRC and the entry area. unpack_entry expands one entry
 * through EntryUnpacker.
 */
#include "manifest/pack_format.h"

#include <algorithm>

#include <fmt/format.h>
#define ZSTD_STATIC_LINKING_ONLY  // a context in a workspace of its own
#include <zstd.h>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/crc32.h"
#include "common/expected_macros.h"
#include "manifest/entry_unpacker.h"

namespace mosaicor {
namespace {

bool equals(std::span<const uint8_t> bytes, std::string_view text) {
  // The four-iterator std::equal also requires equal lengths, so a span shorter or longer than the
  // magic never matches.
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end());
}

// Reads the fields a cursor over a span already measured cannot run out of.
template <Primitive T>
T take(ByteCursor& in) {
  // Dereferences without a check; it is used only after the span's length is known to hold every
  // field read.
  return *in.read<T>();
}

}  // namespace

std::string_view codec_name(PackCodec codec) {
  return codec == PackCodec::kZstd ? "zstd" : "raw";
}

EntryCompressor::EntryCompressor(int level) : level_(level) {
  // A context of a fixed workspace never reallocates: it is sized for the
  // largest parameters the level picks for any input size.
  const size_t words = ZSTD_estimateCCtxSize(level) / sizeof(uint64_t) + 1;
  workspace_ = std::make_unique_for_overwrite<uint64_t[]>(words);
  // Initialisation can fail and leave context_ null; store_into then reports out of memory instead
  // of compressing.
  context_ = ZSTD_initStaticCCtx(workspace_.get(), words * sizeof(uint64_t));
}

EntryCompressor::~EntryCompressor() = default;

std::expected<StoredBytes, std::string> store_bytes(std::span<const uint8_t> bytes, int level) {
  // Builds a fresh compressor, and so a fresh workspace, on every call; one EntryCompressor kept
  // across entries allocates only once.
  return EntryCompressor(level).store(bytes);
}

std::expected<StoredBytes, std::string> EntryCompressor::store(std::span<const uint8_t> bytes) {
  StoredBytes stored;
  MOSAICOR_ASSIGN_OR_RETURN(stored.codec, store_into(bytes, stored.bytes));
  return stored;
}

std::expected<PackCodec, std::string> EntryCompressor::store_into(std::span<const uint8_t> bytes,
                                                                  std::vector<uint8_t>& out) {
  if (context_ == nullptr) return std::unexpected(std::string("zstd: out of memory"));
  const size_t bound = ZSTD_compressBound(bytes.size());
  // frame_ only grows, so once the largest entry is seen, later calls reuse the buffer.
  if (frame_.size() < bound) frame_.resize(bound);
  const size_t written = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(context_), frame_.data(),
                                           bound, bytes.data(), bytes.size(), level_);
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  // Raw is kept when compression saves nothing, so the stored length then equals the size, as
  // decode_pack_index demands of raw entries. Empty input always ends here, since written is never
  // below zero.
  if (written >= bytes.size()) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return PackCodec::kRaw;
  }
  // Appends rather than replaces, so one buffer can collect several entries.
  out.insert(out.end(), frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(written));
  return PackCodec::kZstd;
}

PackWriter::PackWriter() { start(); }

void PackWriter::start() {
  ByteWriter header(kPackHeaderSize);
  header.text(kPackMagic).u8(kPackVersion).zeros(3);
  bytes_.assign(header.buffer().begin(), header.buffer().end());
  entries_.clear();
}

PackEntry PackWriter::add(const DigestPrefix& digest, uint32_t size, PackCodec codec,
                          std::span<const uint8_t> stored) {
  // The offset is the current length, so the first entry starts right after the header and each
  // next one where the last ended: the ascending, non-overlapping order the reader requires. size
  // is the unpacked length.
  PackEntry entry{digest, bytes_.size(), static_cast<uint32_t>(stored.size()), size, codec};
  bytes_.insert(bytes_.end(), stored.begin(), stored.end());
  entries_.push_back(entry);
  return entry;
}

std::vector<uint8_t> PackWriter::finish() {
  std::vector<uint8_t> file;
  finish_into(file);
  return file;
}

void PackWriter::finish_into(std::vector<uint8_t>& file) {
  const uint64_t index_offset = bytes_.size();
  ByteWriter tail(entries_.size() * kPackIndexEntrySize + kPackFooterSize);
  for (const PackEntry& entry : entries_) {
    tail.bytes(entry.digest).u64(entry.offset).u32(entry.stored_length).u32(entry.size)
        .u8(static_cast<uint8_t>(entry.codec));
  }
  tail.u64(index_offset).u32(static_cast<uint32_t>(entries_.size()));
  // The CRC covers every index record plus the offset and count, but not itself or the trailer
  // magic: the tail minus 8 bytes that decode_pack_index checks.
  const uint32_t crc = crc32(tail.buffer());
  tail.u32(crc).text(kPackTrailerMagic);
  // The swap hands over the entry bytes without a copy. Whatever file held before is dropped when
  // start() reassigns bytes_, which also readies the writer for a new pack.
  file.swap(bytes_);
  file.insert(file.end(), tail.buffer().begin(), tail.buffer().end());
  start();
}

std::expected<PackFooter, std::string> decode_pack_footer(std::span<const uint8_t> footer,
                                                          uint64_t file_size) {
  // The minimum size also keeps file_size - kPackFooterSize below from wrapping.
  if (footer.size() != kPackFooterSize || file_size < kPackHeaderSize + kPackFooterSize) {
    return std::unexpected(fmt::format(
        "truncated: {} bytes, but a pack holds at least {} (header and footer)", file_size,
        kPackHeaderSize + kPackFooterSize));
  }
  if (!equals(footer.last(4), kPackTrailerMagic)) {
    return std::unexpected("truncated or damaged: it does not end with \"KPMQ\"");
  }
  ByteCursor in(footer);
  PackFooter out;
  out.index_offset = take<uint64_t>(in);
  out.entry_count = take<uint32_t>(in);
  out.crc = take<uint32_t>(in);
  // The index must fill exactly the bytes between the entries and the footer.
  const uint64_t room = file_size - kPackFooterSize;
  // Dividing the gap instead of multiplying entry_count by the record size cannot overflow. If the
  // gap is exactly two records, only a count of 2 passes; one extra byte leaves a remainder and
  // fails.
  if (out.index_offset < kPackHeaderSize || out.index_offset > room ||
      (room - out.index_offset) / kPackIndexEntrySize != out.entry_count ||
      (room - out.index_offset) % kPackIndexEntrySize != 0) {
    return std::unexpected(fmt::format(
        "damaged: an index of {} entries at offset {} does not fill the {} bytes before the footer",
        out.entry_count, out.index_offset, file_size));
  }
  return out;
}

std::expected<std::vector<PackEntry>, std::string> decode_pack_index(
    std::span<const uint8_t> tail, const PackFooter& footer) {
  if (tail.size() != footer.tail_size()) {
    return std::unexpected(fmt::format("index: {} bytes, but {} entries and the footer take {}",
                                       tail.size(), footer.entry_count, footer.tail_size()));
  }
  // The last 8 bytes are the stored CRC and the trailer magic, which the CRC does not cover.
  const std::span<const uint8_t> covered = tail.first(tail.size() - 8);
  if (const uint32_t crc = crc32(covered); crc != footer.crc) {
    return std::unexpected(fmt::format(
        "damaged: the CRC-32 of its index is 0x{:08x}, but the footer stores 0x{:08x}", crc,
        footer.crc));
  }
  std::vector<PackEntry> entries;
  entries.reserve(footer.entry_count);
  ByteCursor in(tail);
  uint64_t previous_end = kPackHeaderSize;
  for (uint32_t i = 0; i < footer.entry_count; ++i) {
    PackEntry entry;
    const auto digest = *in.bytes(16);
    std::copy(digest.begin(), digest.end(), entry.digest.begin());
    entry.offset = take<uint64_t>(in);
    entry.stored_length = take<uint32_t>(in);
    entry.size = take<uint32_t>(in);
    const uint8_t codec = take<uint8_t>(in);
    // Codes above kZstd are refused before the cast, so entry.codec only ever holds a named value.
    if (codec > static_cast<uint8_t>(PackCodec::kZstd)) {
      return std::unexpected(fmt::format("index entry {}: unknown codec {}", i, codec));
    }
    entry.codec = static_cast<PackCodec>(codec);
    // Entries must follow in offset order without overlap, inside the area between the header and
    // the index; gaps are allowed. The length is compared against index_offset - offset, so offset
    // + stored_length is never computed and cannot overflow.
    if (entry.offset < previous_end || entry.offset > footer.index_offset ||
        entry.stored_length > footer.index_offset - entry.offset) {
      return std::unexpected(fmt::format(
          "index entry {}: bytes {}..{} overlap the entry before or leave the entry area {}..{}", i,
          entry.offset, entry.end(), kPackHeaderSize, footer.index_offset));
    }
    if (entry.codec == PackCodec::kRaw && entry.stored_length != entry.size) {
      return std::unexpected(fmt::format("index entry {}: raw, but {} bytes stored for size {}", i,
                                         entry.stored_length, entry.size));
    }
    previous_end = entry.end();
    entries.push_back(entry);
  }
  return entries;
}

std::expected<void, std::string> check_pack_header(std::span<const uint8_t> header) {
  // Only the magic and the version byte are checked; the three bytes after the version are not
  // read.
  if (header.size() < kPackHeaderSize || !equals(header.first(4), kPackMagic)) {
    return std::unexpected("not a pack: it does not begin with \"QMPK\"");
  }
  if (header[4] != kPackVersion) {
    return std::unexpected(fmt::format("unsupported pack version {}; this reader knows version {}",
                                       header[4], kPackVersion));
  }
  return {};
}

std::expected<std::vector<PackEntry>, std::string> decode_pack(std::span<const uint8_t> file) {
  if (file.size() < kPackHeaderSize + kPackFooterSize) {
    return std::unexpected(fmt::format(
        "truncated: {} bytes, but a pack holds at least {} (header and footer)", file.size(),
        kPackHeaderSize + kPackFooterSize));
  }
  if (auto header = check_pack_header(file.first(kPackHeaderSize)); !header) {
    return std::unexpected(header.error());
  }
  auto footer = decode_pack_footer(file.last(kPackFooterSize), file.size());
  if (!footer) return std::unexpected(footer.error());
  // The index is taken from the file's last tail_size() bytes, whose position decode_pack_footer
  // has already checked against the file size.
  return decode_pack_index(file.last(footer->tail_size()), *footer);
}

// Ties the stored-length limit to zstd's worst case for the largest entry, so check_entry_claims
// accepts any frame a largest entry can compress to.
static_assert(kMaxPackEntryStoredLength == ZSTD_COMPRESSBOUND(kMaxPackEntrySize));

// Checks the sizes an index claims before anything is allocated for them; the two limits are
// tested independently.
std::expected<void, std::string> check_entry_claims(uint64_t size, uint64_t stored_length) {
  if (size > kMaxPackEntrySize) {
    return std::unexpected(fmt::format("claims {} bytes, more than the {} a pack entry may hold",
                                       size, kMaxPackEntrySize));
  }
  if (stored_length > kMaxPackEntryStoredLength) {
    return std::unexpected(fmt::format(
        "claims {} stored bytes, more than the {} a pack entry of at most {} bytes can need",
        stored_length, kMaxPackEntryStoredLength, kMaxPackEntrySize));
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> unpack_entry(const PackEntry& entry,
                                                              std::span<const uint8_t> stored) {
  if (stored.size() != entry.stored_length) {
    return std::unexpected(fmt::format("{} bytes stored, but the index says {}", stored.size(),
                                       entry.stored_length));
  }
  std::vector<uint8_t> bytes;
  // The sink appends each piece it is handed and never fails, so errors can only come from feed or
  // finish.
  EntryUnpacker unpacker(entry, [&bytes](std::span<const uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return std::expected<void, std::string>();
  });
  if (auto fed = unpacker.feed(stored); !fed) return std::unexpected(fed.error());
  if (auto done = unpacker.finish(); !done) return std::unexpected(done.error());
  return bytes;
}

std::string pack_digest_hex(std::span<const uint8_t> file) {
  const Sha256Digest digest = sha256(file);
  // The hex of the SHA-256's first 16 bytes: the 32 digits in a pack's name, packs/{h}.pack.
  return hex_lower(std::span(digest).first(16));
}

}  // namespace mosaicor
