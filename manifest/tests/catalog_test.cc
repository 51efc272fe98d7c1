/*
 * Checks the bytes NamespaceCatalog produces. The layout is a 16-byte header, then one record per
 * entry in file id order (a varint file id delta, the digest, a varint size), then a CRC-32 of
 * everything before it and the "SNMQ" trailer. Expected files are assembled by hand from these
 * pieces and compared with encode_body and with what write_to puts into an in-memory file. Write
 * failures and the full-digest flag are covered as well.
 */
#include "manifest/catalog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/file_io.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

DigestPrefix digest_of(uint8_t first) {
  DigestPrefix digest;
  // Fills the digest with consecutive byte values counting up from first, so digests built from
  // different starting values differ in their first byte.
  std::iota(digest.begin(), digest.end(), first);
  return digest;
}

Bytes header(uint32_t count, uint8_t flags = 0) {
  // The header is the magic "QMNS", version 1, the flags byte, two zero bytes, the entry count as
  // a little-endian u32 and four zero bytes, 16 bytes in all.
  return {'Q', 'M', 'N', 'S', 1, flags, 0, 0, static_cast<uint8_t>(count),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
          static_cast<uint8_t>(count >> 24), 0, 0, 0, 0};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes as_vector(const DigestPrefix& digest) { return Bytes(digest.begin(), digest.end()); }

// The whole catalog file as write_to produces it.
Bytes file_bytes(const NamespaceCatalog& catalog) {
  // A memfd keeps the file in memory. EXPECT is used instead of ASSERT because gtest's ASSERT
  // macros return from the function, which only works in functions returning void.
  UniqueFd fd(memfd_create("catalog", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(catalog.write_to(fd.get()).has_value());
  auto length = len_compat(fd.get());
  EXPECT_TRUE(length.has_value());
  Bytes out(*length);
  EXPECT_TRUE(read_exact_at_compat(fd.get(), out, 0).has_value());
  return out;
}

uint32_t stored_crc(const Bytes& file) {
  const size_t at = file.size() - 8;
  // The CRC is the little-endian u32 just before the four trailer bytes. The top byte is cast to
  // uint32_t first so its shift by 24 cannot reach an int's sign bit.
  return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
}

TEST(CatalogTest, EmptyCatalogIsTwentyFourBytes) {
  const Bytes file = file_bytes(NamespaceCatalog::create("eor/portal", 0, {}));
  // The CRC bytes are the CRC-32 of the 16 header bytes, computed elsewhere.
  const Bytes expected = concat({header(0), {0x70, 0xae, 0xb8, 0x19}, {'S', 'N', 'M', 'Q'}});
  // The 16 header bytes, four CRC bytes and four trailer bytes make 24.
  EXPECT_EQ(file, expected);
}

TEST(CatalogTest, SingleEntryFile) {
  const auto digest = digest_of(0);
  const NamespaceCatalog catalog =
      NamespaceCatalog::create("eor/portal", 0, {{digest, 300, 0x01000001}});
  // File id 0x01000001 becomes the varint 0x81 0x80 0x80 0x08, that is 1 plus 8 shifted left by
  // 21. Size 300 (0x12C) becomes 0xAC 0x02: the low seven bits 0x2C with the continuation bit set,
  // then 300 >> 7 = 2.
  const Bytes body = concat({header(1), {0x81, 0x80, 0x80, 0x08}, as_vector(digest), {0xAC, 0x02}});
  EXPECT_EQ(catalog.encode_body(), body);
  EXPECT_EQ(file_bytes(catalog), concat({body, {0xa6, 0x23, 0xcc, 0xb7}, {'S', 'N', 'M', 'Q'}}));
}

TEST(CatalogTest, EntryEncodings) {
  const auto a = digest_of(0x10);
  const auto b = digest_of(0x40);
  struct Case {
    const char* name;
    std::vector<CatalogEntry> entries;  // as handed to create
    Bytes encoded_entries;
  };
  // In the first case, 0x06000010 sorts first and is written whole, and the next entry stores only
  // the delta 2. Each size follows its digest, so 128 becomes 0x80 0x01.
  const Case cases[] = {
      {"sorted by file id, deltas from the previous id",
       {{a, 0, 0x06000012}, {b, 128, 0x06000010}},
       concat({{0x90, 0x80, 0x80, 0x30}, as_vector(b), {0x80, 0x01},
               {0x02}, as_vector(a), {0x00}})},
      {"equal file ids keep their order",
       {{b, 1, 7}, {a, 2, 7}},
       concat({{0x07}, as_vector(b), {0x01}, {0x00}, as_vector(a), {0x02}})},
      {"size 127 is one byte",
       {{a, 127, 0}},
       concat({{0x00}, as_vector(a), {0x7F}})},
      {"widest delta and size",
       {{a, 0, 0}, {b, UINT64_MAX, 0xFFFFFFFF}},
       concat({{0x00}, as_vector(a), {0x00},
               {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, as_vector(b),
               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NamespaceCatalog catalog = NamespaceCatalog::create("eor/cell", 0, c.entries);
    EXPECT_EQ(catalog.encode_body(),
              concat({header(static_cast<uint32_t>(c.entries.size())), c.encoded_entries}));
  }

  const NamespaceCatalog sorted = NamespaceCatalog::create("eor/cell", 0, {{b, 1, 7}, {a, 2, 3}, {a, 3, 7}});
  // Entries are ordered by file id only, and the sort is stable: the two id-7 entries keep their
  // given order, and the same digest may appear twice.
  EXPECT_EQ(sorted.entries(), (std::vector<CatalogEntry>{{a, 2, 3}, {b, 1, 7}, {a, 3, 7}}));
  EXPECT_EQ(sorted.ns(), "eor/cell");
}

TEST(CatalogTest, CrcCoversExactlyTheBody) {
  // The catalog's CRC is the zlib family's; this is its check value.
  const char check[] = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const uint8_t*>(check), 9)), 0xCBF43926u);

  const NamespaceCatalog catalog = NamespaceCatalog::create(
      "eor/local", 0, {{digest_of(1), 5, 0x21000001}, {digest_of(9), 70000, 0x21000100}});
  const Bytes file = file_bytes(catalog);
  // The written file is the encoded body plus four CRC bytes and four trailer bytes.
  ASSERT_EQ(file.size(), catalog.encode_body().size() + 8);
  EXPECT_EQ(std::memcmp(file.data(), "QMNS", 4), 0);
  EXPECT_EQ(std::memcmp(file.data() + file.size() - 4, "SNMQ", 4), 0);
  EXPECT_EQ(stored_crc(file), crc32(std::span(file).first(file.size() - 8)));

  // Any change to a body field shows in the stored CRC.
  const NamespaceCatalog changed = NamespaceCatalog::create(
      "eor/local", 0, {{digest_of(1), 6, 0x21000001}, {digest_of(9), 70000, 0x21000100}});
  EXPECT_NE(stored_crc(file_bytes(changed)), stored_crc(file));
}

TEST(CatalogTest, WriteErrorIsReturnedUnchanged) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // Writes to /dev/full fail with ENOSPC, and even an empty catalog has 24 bytes to write, so this
  // checks that the system's error reaches the caller as it was.
  const auto written = NamespaceCatalog::create("eor/portal", 0, {}).write_to(full.get());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), IoError::from_errno(ENOSPC));
}

TEST(CatalogDeathTest, FullDigestFlagWithEntriesStops) {
  // Without entries the flag is only a header byte.
  EXPECT_EQ(NamespaceCatalog::create("x", CATALOG_FLAG_FULL_SHA256, {}).encode_body(),
            header(0, CATALOG_FLAG_FULL_SHA256));
  const NamespaceCatalog catalog =
      NamespaceCatalog::create("x", CATALOG_FLAG_FULL_SHA256, {{digest_of(0), 1, 1}});
  // Encoding any entry while this flag is set ends the process with this message instead of
  // returning an error.
  EXPECT_DEATH(catalog.encode_body(), "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
}

}  // namespace
}  // namespace mosaicor
