/*
 * Writes and reads version 2 namespace catalogs, whose entries also say where each resource lies
 * in a pack. The encoder sorts entries by file id, puts the pack count in the header's
 * version-defined word and delta-codes the ids. The decoder leaves the shared frame to
 * read_catalog_frame, then parses and checks entries one by one and refuses leftover bytes. find
 * depends on the file id order both paths produce.
 */
#include "manifest/catalog_v2.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/crc32.h"
#include "common/leb128.h"
#include "manifest/catalog_frame.h"

namespace mosaicor {
namespace {

constexpr size_t kTailSize = 8;
// Five one-byte numbers, the digest and the codec: the least an entry takes.
constexpr size_t kMinEntrySize = 5 + 16 + 1;

// Reads one LEB128 and, on failure, names the entry and field, as in "entry 3: field 'size': ...".
std::expected<uint64_t, std::string> number(ByteCursor& in, const char* field, uint32_t index) {
  auto value = read_leb128(in);
  if (!value) {
    return std::unexpected(fmt::format("entry {}: field '{}': {}", index, field,
                                       value.error().to_string()));
  }
  return *value;
}

}  // namespace

// Binary search on file id. With repeated ids it returns the first, and it returns null when none
// match.
const PackedCatalogEntry* PackedCatalog::find(uint32_t file_id) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), file_id,
                             [](const PackedCatalogEntry& e, uint32_t id) { return e.file_id < id; });
  return it != entries.end() && it->file_id == file_id ? &*it : nullptr;
}

std::vector<uint8_t> encode_packed_catalog(PackedCatalog catalog) {
  // Stable, so entries sharing a file id keep their order; between them the delta is 0.
  std::stable_sort(catalog.entries.begin(), catalog.entries.end(),
                   [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
  ByteWriter out(kCatalogHeaderSize + 32 * catalog.entries.size() + kTailSize);
  out.text(kCatalogMagic)
      .u8(kCatalogVersionPacked)
      .u8(0)
      .u16(0)
      .u32(static_cast<uint32_t>(catalog.entries.size()))
      .u32(catalog.pack_count);
  // Starting at 0 makes the first delta the first id itself: ids 5, 9, 9 are written as 5, 4, 0.
  uint32_t previous = 0;
  for (const PackedCatalogEntry& entry : catalog.entries) {
    out.leb128(entry.file_id - previous)
        .bytes(entry.digest)
        .leb128(entry.size)
        .leb128(entry.pack)
        .leb128(entry.offset)
        .leb128(entry.stored_length)
        .u8(static_cast<uint8_t>(entry.codec));
    previous = entry.file_id;
  }
  // Covers header and entries only, as read_catalog_frame computes it.
  const uint32_t crc = crc32(out.buffer());
  out.u32(crc).text(kCatalogTrailer);
  return out.take();
}

std::expected<PackedCatalog, std::string> decode_packed_catalog(std::span<const uint8_t> file) {
  auto frame = read_catalog_frame(file, kCatalogVersionPacked, kMinEntrySize);
  if (!frame) return std::unexpected(frame.error());
  const uint32_t entry_count = frame->entry_count;
  PackedCatalog catalog;
  catalog.pack_count = frame->header_word;
  ByteCursor in(frame->entries);
  // The frame has capped entry_count at the entry bytes divided by kMinEntrySize, so this
  // reservation stays within the file's size.
  catalog.entries.reserve(entry_count);
  uint32_t previous = 0;
  for (uint32_t i = 0; i < entry_count; ++i) {
    PackedCatalogEntry entry;
    auto delta = number(in, "file_id_delta", i);
    if (!delta) return std::unexpected(delta.error());
    // Checked before adding. After 0xFFFFFFF0, a delta of 0x20 would wrap the 32-bit id, so it is
    // refused.
    if (*delta > UINT32_MAX - previous) {
      return std::unexpected(fmt::format("entry {}: file id delta {} after 0x{:08X} goes past 0xFFFFFFFF",
                                         i, *delta, previous));
    }
    entry.file_id = previous + static_cast<uint32_t>(*delta);
    auto digest = read_byte_array<16>(in);
    if (!digest) return std::unexpected(fmt::format("entry {}: field 'digest': {}", i, digest.error().to_string()));
    entry.digest = *digest;
    auto size = number(in, "size", i);
    // Each read runs only when the one before it succeeded; otherwise the failed result is passed
    // along, so the single check below returns the first error.
    auto pack = size ? number(in, "pack", i) : size;
    auto offset = pack ? number(in, "offset", i) : pack;
    auto stored = offset ? number(in, "stored_length", i) : offset;
    if (!stored) return std::unexpected(stored.error());
    auto codec = in.read<uint8_t>();
    if (!codec) return std::unexpected(fmt::format("entry {}: field 'codec': {}", i, codec.error().to_string()));
    if (*pack >= catalog.pack_count) {
      return std::unexpected(fmt::format("entry {}: pack {} is not below the pack count {}", i, *pack,
                                         catalog.pack_count));
    }
    if (*codec > static_cast<uint8_t>(PackCodec::kZstd)) {
      return std::unexpected(fmt::format("entry {}: unknown codec {}", i, *codec));
    }
    // Size and stored length must fit in 32 bits, and offset plus stored length must not pass
    // 2^64. An offset of UINT64_MAX - 3 with 4 stored bytes is refused.
    if (*stored > UINT32_MAX || *size > UINT32_MAX || *offset > UINT64_MAX - *stored) {
      return std::unexpected(fmt::format("entry {}: size {} or range {}+{} out of bounds", i, *size,
                                         *offset, *stored));
    }
    entry.size = *size;
    entry.pack = static_cast<uint32_t>(*pack);
    entry.offset = *offset;
    entry.stored_length = *stored;
    entry.codec = static_cast<PackCodec>(*codec);
    // A raw entry's bytes are its content, so its stored length must equal its size.
    if (entry.codec == PackCodec::kRaw && entry.stored_length != entry.size) {
      return std::unexpected(fmt::format("entry {}: raw, but {} bytes stored for size {}", i,
                                         entry.stored_length, entry.size));
    }
    catalog.entries.push_back(entry);
    previous = entry.file_id;
  }
  // The frame only guaranteed the least size per entry; longer entries could still leave bytes
  // over.
  if (in.remaining() != 0) {
    return std::unexpected(fmt::format("{} bytes follow the last of {} entries", in.remaining(),
                                       entry_count));
  }
  return catalog;
}

}  // namespace mosaicor
