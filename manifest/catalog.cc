#include "manifest/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/byte_writer.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

// Room for a typical entry: a short delta, the digest and a size below 2^35.
// Larger deltas or sizes only make the buffer grow.
constexpr size_t kTypicalEntrySize = 24;

// A broken invariant of the encoder's own callers, not a condition of the
// input: stop instead of publishing a catalog that clients would misread.
[[noreturn]] void internal_error(const char* message) {
  fmt::print(stderr, "{}\n", message);
  std::abort();
}

}  // namespace

NamespaceCatalog NamespaceCatalog::create(std::string ns, uint8_t flags,
                                          std::vector<CatalogEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
  return NamespaceCatalog(std::move(ns), flags, std::move(entries));
}

std::vector<uint8_t> NamespaceCatalog::encode_body() const {
  if (!entries_.empty() && (flags_ & CATALOG_FLAG_FULL_SHA256) != 0) {
    internal_error("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
  }
  ByteWriter out(kCatalogHeaderSize + kTypicalEntrySize * entries_.size());
  out.text(kCatalogMagic)
      .u8(kCatalogVersion)
      .u8(flags_)
      .u16(0)
      .u32(static_cast<uint32_t>(entries_.size()))
      .u32(0);
  uint32_t previous = 0;
  for (const CatalogEntry& entry : entries_) {
    if (entry.file_id < previous) internal_error("entries must be sorted ascending by file_id");
    out.leb128(entry.file_id - previous).bytes(entry.digest).leb128(entry.size);
    previous = entry.file_id;
  }
  return out.take();
}

std::vector<uint8_t> NamespaceCatalog::encode_file() const {
  std::vector<uint8_t> file = encode_body();
  ByteWriter tail(8);
  tail.u32(crc32(file)).text(kCatalogTrailer);
  file.insert(file.end(), tail.buffer().begin(), tail.buffer().end());
  return file;
}

std::expected<void, IoError> NamespaceCatalog::write_to(int fd) const {
  return write_all(fd, encode_file());
}

}  // namespace mosaicor
