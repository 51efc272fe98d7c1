/*
 * Decodes namespace catalog files for clients. read_catalog_frame checks the framing and yields
 * the entry bytes and count. The entries are then read in order, each file id stored as a LEB128
 * delta from the one before. decode_catalog reports every failure as a malformed error with
 * positions counted from the file start. read_catalog_file and fetch_catalog supply the bytes from
 * disk or a Transport, and put the catalog's location in front of decoding errors.
 */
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
#include "manifest/catalog_frame.h"

namespace mosaicor {
namespace {

// A one-byte delta, the digest and a one-byte size: the least an entry takes,
// and so the bound on how many entries a body can hold.
constexpr size_t kMinEntrySize = 1 + 16 + 1;

// Reads one entry; `previous` is the file id the delta counts from and
// becomes this entry's id once the entry is whole.
ReadResult<CatalogEntry> read_catalog_entry(ByteCursor& in, uint32_t& previous) {
  RecordReader r(in, "CatalogEntry");
  uint64_t delta = 0;
  CatalogEntry entry{};
  r.field("file_id_delta", delta, read_leb128);
  // Tested only after a good delta read, and written as a subtraction so it cannot wrap. After
  // 0xFFFFFFF0, a delta of 0x0F reaches 0xFFFFFFFF but 0x10 fails.
  if (r.ok() && delta > UINT32_MAX - previous) {
    r.fail(fmt::format("file id delta {} after 0x{:08X} goes past 0xFFFFFFFF", delta, previous));
  }
  r.field("digest", entry.digest, read_byte_array<16>);
  r.field("size", entry.size, read_leb128);
  // The first entry counts from 0, so its delta is its id. A zero delta repeats the previous id.
  entry.file_id = previous + static_cast<uint32_t>(delta);
  auto done = r.finish(entry);
  // previous moves only when the entry is whole, so a failed entry leaves it unchanged.
  if (done) previous = done->file_id;
  return done;
}

ClientError malformed(std::string message) { return ClientError::malformed(std::move(message)); }

}  // namespace

const CatalogEntry* CatalogContents::find(uint32_t file_id) const {
  // Binary search relies on ascending ids, which the unsigned deltas guarantee. lower_bound lands
  // on the first of any repeated ids.
  auto it = std::lower_bound(entries.begin(), entries.end(), file_id,
                             [](const CatalogEntry& e, uint32_t id) { return e.file_id < id; });
  return it != entries.end() && it->file_id == file_id ? &*it : nullptr;
}

ClientResult<CatalogContents> decode_catalog(std::span<const uint8_t> file) {
  MOSAICOR_ASSIGN_OR_RETURN(const CatalogFrame frame,
                            read_catalog_frame(file, kCatalogVersion, kMinEntrySize),
                            [](std::string error) { return malformed(std::move(error)); });
  CatalogContents contents;
  uint32_t previous = 0;
  // Positions in errors count from the file's start.
  ByteCursor in(file.first(kCatalogHeaderSize + frame.entries.size()));
  // The cursor is cut at the end of the entry bytes, so nothing after them is read as an entry.
  // Starting at the header size keeps reported offsets relative to the file start.
  in.set_position(kCatalogHeaderSize);
  RecordReader r(in, "NamespaceCatalog");
  r.list("entries", frame.entry_count, kMinEntrySize, contents.entries,
         [&previous](ByteCursor& in) { return read_catalog_entry(in, previous); });
  // Bytes beyond the declared count are an error, not ignored. The ok() test keeps an earlier
  // failure's message.
  if (r.ok() && in.remaining() != 0) {
    r.fail(fmt::format("{} bytes follow the last of {} entries", in.remaining(), frame.entry_count));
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
                     // within keeps the kind and cause, and only puts the quoted location in front
                     // of the message.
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
  // Transport failures pass through unchanged; only decoding errors get the location prefix.
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, transport.fetch(relative, max_bytes));
  return decode_catalog_at(transport.locate(relative), file.bytes);
}

}  // namespace mosaicor
