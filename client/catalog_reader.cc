#include "client/catalog_reader.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/byte_cursor.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/leb128.h"
#include "common/quote.h"
#include "common/record_reader.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

constexpr size_t kTailSize = 8;
// A one-byte delta, the digest and a one-byte size: the least an entry takes,
// and so the bound on how many entries a body can hold.
constexpr size_t kMinEntrySize = 1 + 16 + 1;

struct CatalogHeader {
  std::array<uint8_t, 4> magic;
  uint8_t version;
  uint8_t flags;
  uint16_t reserved0;
  uint32_t entry_count;
  uint32_t reserved1;
};

struct CatalogTail {
  uint32_t crc;
  std::array<uint8_t, 4> trailer;
};

ReadResult<CatalogHeader> read_catalog_header(ByteCursor& in) {
  RecordReader r(in, "CatalogHeader");
  CatalogHeader h;
  r.field("magic", h.magic, read_byte_array<4>);
  r.field("version", h.version);
  r.field("flags", h.flags);
  r.field("reserved0", h.reserved0);
  r.field("entry_count", h.entry_count);
  r.field("reserved1", h.reserved1);
  return r.finish(h);
}

ReadResult<CatalogTail> read_catalog_tail(ByteCursor& in) {
  RecordReader r(in, "CatalogTail");
  CatalogTail t;
  r.field("crc", t.crc);
  r.field("trailer", t.trailer, read_byte_array<4>);
  return r.finish(t);
}

// Reads one entry; `previous` is the file id the delta counts from and
// becomes this entry's id once the entry is whole.
ReadResult<CatalogEntry> read_catalog_entry(ByteCursor& in, uint32_t& previous) {
  RecordReader r(in, "CatalogEntry");
  uint64_t delta = 0;
  CatalogEntry entry{};
  r.field("file_id_delta", delta, read_leb128);
  if (r.ok() && delta > UINT32_MAX - previous) {
    r.fail(fmt::format("file id delta {} after 0x{:08X} goes past 0xFFFFFFFF", delta, previous));
  }
  r.field("digest", entry.digest, read_byte_array<16>);
  r.field("size", entry.size, read_leb128);
  entry.file_id = previous + static_cast<uint32_t>(delta);
  auto done = r.finish(entry);
  if (done) previous = done->file_id;
  return done;
}

bool equals(const std::array<uint8_t, 4>& bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end());
}

std::string hex_bytes(std::span<const uint8_t> bytes) {
  return fmt::format("{:02x}", fmt::join(bytes, " "));
}

ClientError malformed(std::string message) { return ClientError::malformed(std::move(message)); }

}  // namespace

const CatalogEntry* CatalogContents::find(uint32_t file_id) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), file_id,
                             [](const CatalogEntry& e, uint32_t id) { return e.file_id < id; });
  return it != entries.end() && it->file_id == file_id ? &*it : nullptr;
}

ClientResult<CatalogContents> decode_catalog(std::span<const uint8_t> file) {
  if (file.size() < kCatalogHeaderSize + kTailSize) {
    return std::unexpected(malformed(fmt::format(
        "truncated: {} bytes, but a catalog holds at least {} (header, CRC-32 and trailer)",
        file.size(), kCatalogHeaderSize + kTailSize)));
  }
  const std::span<const uint8_t> body = file.first(file.size() - kTailSize);
  ByteCursor header_in(body);
  auto header = read_catalog_header(header_in);
  ByteCursor tail_in(file.last(kTailSize));
  auto tail = read_catalog_tail(tail_in);
  // Both fit in the bytes just measured, so neither read can fail.
  if (!header || !tail) return std::unexpected(malformed("unreadable header or trailer"));

  if (!equals(header->magic, kCatalogMagic)) {
    return std::unexpected(malformed(fmt::format(
        "not a namespace catalog: it begins with {} instead of \"QMNS\"", hex_bytes(header->magic))));
  }
  // A cut-off file keeps its magic but loses its trailer.
  if (!equals(tail->trailer, kCatalogTrailer)) {
    return std::unexpected(malformed(fmt::format(
        "truncated or damaged: it ends with {} instead of \"SNMQ\"", hex_bytes(tail->trailer))));
  }
  if (header->version != kCatalogVersion) {
    return std::unexpected(malformed(fmt::format(
        "unsupported catalog version {}; this reader knows version {}", header->version,
        kCatalogVersion)));
  }
  if (const uint32_t crc = crc32(body); crc != tail->crc) {
    return std::unexpected(malformed(fmt::format(
        "damaged: the CRC-32 of its {} body bytes is 0x{:08x}, but the file stores 0x{:08x}",
        body.size(), crc, tail->crc)));
  }
  if ((header->flags & CATALOG_FLAG_FULL_SHA256) != 0) {
    return std::unexpected(malformed("entries with full 32-byte digests (flag 0x01) are not supported"));
  }
  if (header->flags != 0) {
    return std::unexpected(malformed(fmt::format("unknown flags 0x{:02x}", header->flags)));
  }
  const uint64_t entry_bytes = body.size() - kCatalogHeaderSize;
  if (header->entry_count > entry_bytes / kMinEntrySize) {
    return std::unexpected(malformed(fmt::format(
        "entry count {} needs at least {} bytes of entries, but the file holds {}",
        header->entry_count, uint64_t{header->entry_count} * kMinEntrySize, entry_bytes)));
  }

  CatalogContents contents;
  contents.flags = header->flags;
  uint32_t previous = 0;
  RecordReader r(header_in, "NamespaceCatalog");
  r.list("entries", header->entry_count, kMinEntrySize, contents.entries,
         [&previous](ByteCursor& in) { return read_catalog_entry(in, previous); });
  if (r.ok() && header_in.remaining() != 0) {
    r.fail(fmt::format("{} bytes follow the last of {} entries", header_in.remaining(),
                       header->entry_count));
  }
  if (auto done = r.finish(); !done) {
    return std::unexpected(malformed(fmt::format("malformed entries: {}", done.error().to_string())));
  }
  return contents;
}

namespace {

ClientResult<CatalogContents> decode_catalog_at(std::string_view location, const std::string& bytes) {
  MOSAICOR_ASSIGN_OR_RETURN(CatalogContents contents,
                   decode_catalog({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
                   [location](const ClientError& e) {
                     return e.within(fmt::format("catalog {}", quoted_form(location)));
                   });
  return contents;
}

}  // namespace

ClientResult<CatalogContents> read_catalog_file(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path),
                   [&path](const IoError& e) { return ClientError::io(path, e); });
  return decode_catalog_at(path, bytes);
}

ClientResult<CatalogContents> fetch_catalog(Transport& transport, std::string_view relative,
                                            uint64_t max_bytes) {
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, transport.fetch(relative, max_bytes));
  return decode_catalog_at(transport.locate(relative), file.bytes);
}

}  // namespace mosaicor
