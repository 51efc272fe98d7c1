/*
 * Checks the frame every catalog version shares: length, magic, trailer, version, CRC-32 and
 * flags. It returns the version, entry count, header word and the raw entry bytes. A version's own
 * decoder passes its version and least entry size, then parses frame.entries itself.
 */
#include "manifest/catalog_frame.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/byte_cursor.h"
#include "common/crc32.h"
#include "manifest/catalog.h"

namespace mosaicor {
namespace {

// The CRC-32 and the four-byte trailer; with the 16-byte header, a catalog is at least 24 bytes.
constexpr size_t kTailSize = 8;

// The four-iterator std::equal also compares lengths, so a text of any other length never matches.
bool equals(std::span<const uint8_t> bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end());
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, " "));
}

}  // namespace

std::expected<CatalogFrame, std::string> read_catalog_frame(std::span<const uint8_t> file,
                                                            uint8_t version,
                                                            size_t min_entry_size) {
  if (file.size() < kCatalogHeaderSize + kTailSize) {
    return std::unexpected(fmt::format(
        "truncated: {} bytes, but a catalog holds at least {} (header, CRC-32 and trailer)",
        file.size(), kCatalogHeaderSize + kTailSize));
  }
  if (!equals(file.first(4), kCatalogMagic)) {
    return std::unexpected(fmt::format("not a namespace catalog: it begins with {} instead of \"QMNS\"",
                                       hex_bytes(file.first(4))));
  }
  // A cut-off file keeps its magic but loses its trailer.
  if (!equals(file.last(4), kCatalogTrailer)) {
    return std::unexpected(fmt::format("truncated or damaged: it ends with {} instead of \"SNMQ\"",
                                       hex_bytes(file.last(4))));
  }
  // Header and entries without the tail: the bytes the stored CRC-32 covers.
  const std::span<const uint8_t> body = file.first(file.size() - kTailSize);
  // The sizes were just measured, so none of these reads can fail.
  ByteCursor header(body);
  header.set_position(4);
  CatalogFrame frame;
  frame.version = *header.read<uint8_t>();
  const uint8_t flags = *header.read<uint8_t>();
  // Bytes 6 and 7, the zero u16, are skipped without a check.
  header.set_position(8);
  frame.entry_count = *header.read<uint32_t>();
  frame.header_word = *header.read<uint32_t>();
  // Checked before the CRC, so a file of another version is reported as such rather than as
  // damaged.
  if (frame.version != version) {
    return std::unexpected(fmt::format("unsupported catalog version {}; this reader knows version {}",
                                       frame.version, version));
  }
  ByteCursor tail(file.last(kTailSize));
  if (const uint32_t crc = crc32(body), stored = *tail.read<uint32_t>(); crc != stored) {
    return std::unexpected(fmt::format(
        "damaged: the CRC-32 of its {} body bytes is 0x{:08x}, but the file stores 0x{:08x}",
        body.size(), crc, stored));
  }
  if ((flags & CATALOG_FLAG_FULL_SHA256) != 0) {
    return std::unexpected("entries with full 32-byte digests (flag 0x01) are not supported");
  }
  if (flags != 0) return std::unexpected(fmt::format("unknown flags 0x{:02x}", flags));
  frame.entries = body.subspan(kCatalogHeaderSize);
  // Dividing rather than multiplying cannot overflow. For example, 40 entry bytes with a least
  // size of 22 allow one entry, so a count of 2 is refused.
  if (frame.entry_count > frame.entries.size() / min_entry_size) {
    return std::unexpected(fmt::format(
        "entry count {} needs at least {} bytes of entries, but the file holds {}", frame.entry_count,
        uint64_t{frame.entry_count} * min_entry_size, frame.entries.size()));
  }
  return frame;
}

}  // namespace mosaicor
