/*
 * Checks decode_catalog against catalogs the encoder writes into an in-memory file, and against
 * hand-built bodies. seal gives a hand-built body a correct CRC-32 and trailer, so those cases get
 * past the CRC and reach the structural checks. Other tests cut the file at every length, flip
 * each byte in turn, and read a missing path. Each test expects a particular error kind or message
 * fragment.
 */
#include "client/catalog_reader.h"

#include <sys/mman.h>

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/file_io.h"
#include "common/testing/every_cut.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

DigestPrefix digest_of(uint8_t first) {
  DigestPrefix digest;
  // The bytes count up from first and wrap past 0xFF, so digest_of(0x10) is 10 11 through 1F, and
  // different first bytes give different digests.
  std::iota(digest.begin(), digest.end(), first);
  return digest;
}

// The file exactly as the encoder writes it.
Bytes written_file(const NamespaceCatalog& catalog) {
  // memfd_create gives an anonymous file, so write_to runs on a real descriptor without touching
  // the file system; the whole length is then read back.
  UniqueFd fd(memfd_create("catalog", MFD_CLOEXEC));
  EXPECT_TRUE(catalog.write_to(fd.get()).has_value());
  Bytes out(len_compat(fd.get()).value());
  EXPECT_TRUE(read_exact_at_compat(fd.get(), out, 0).has_value());
  return out;
}

// Adds a correct CRC and trailer to a hand-made body.
Bytes seal(Bytes body) {
  ByteWriter tail;
  // The CRC covers the body alone, and the trailer is the header magic reversed.
  tail.u32(crc32(body)).text("SNMQ");
  body.insert(body.end(), tail.buffer().begin(), tail.buffer().end());
  return body;
}

ByteWriter header(uint32_t count, uint8_t version = 1, uint8_t flags = 0) {
  ByteWriter out;
  // The 16 header bytes are the magic, version, flags, two zero bytes, the entry count and four
  // more zero bytes; entries start right after them.
  out.text("QMNS").u8(version).u8(flags).u16(0).u32(count).u32(0);
  return out;
}

const NamespaceCatalog& sample_catalog() {
  // A function-local static, built once and shared by every test that reads it.
  static const NamespaceCatalog catalog = NamespaceCatalog::create(
      "eor/portal", 0,
      {{digest_of(0x10), 300, 0x01000001}, {digest_of(0x20), 0, 0x01000002},
       {digest_of(0x30), 128, 0x0100FFFF}});
  return catalog;
}

TEST(ClientCatalogTest, DecodesWhatTheEncoderWrites) {
  const std::vector<std::vector<CatalogEntry>> cases = {
      {},
      {{digest_of(0), 300, 0x01000001}},
      // Unsorted input, equal ids, and the widest delta and size.
      {{digest_of(1), 5, 0x06000012}, {digest_of(2), 128, 0x06000010}, {digest_of(3), 7, 7},
       {digest_of(4), 8, 7}, {digest_of(5), 0, 0}, {digest_of(6), UINT64_MAX, 0xFFFFFFFF}},
  };
  for (const auto& entries : cases) {
    SCOPED_TRACE(entries.size());
    const NamespaceCatalog catalog = NamespaceCatalog::create("eor/cell", 0, entries);
    auto decoded = decode_catalog(written_file(catalog));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // Decoded entries are compared with the encoder's entries() rather than with the input, so
    // unsorted input and equal ids are held to whatever order the encoder stores.
    EXPECT_EQ(decoded->entries, catalog.entries());
  }
}

TEST(ClientCatalogTest, FindsEntriesByFileId) {
  auto decoded = decode_catalog(written_file(sample_catalog()));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_NE(decoded->find(0x0100FFFF), nullptr);
  EXPECT_EQ(decoded->find(0x0100FFFF)->size, 128u);
  EXPECT_EQ(decoded->find(0x01000001)->digest, digest_of(0x10));
  EXPECT_EQ(decoded->find(0x01000003), nullptr);
  // Ids below, between and above the stored ones, including 0 and 0xFFFFFFFF, must all miss.
  EXPECT_EQ(decoded->find(0), nullptr);
  EXPECT_EQ(decoded->find(0xFFFFFFFF), nullptr);
}

TEST(ClientCatalogTest, RefusesEveryShorterFile) {
  const Bytes file = written_file(sample_catalog());
  expect_every_prefix_fails(file, decode_catalog, [](size_t, const auto& decoded) {
    EXPECT_EQ(decoded.error().kind(), ClientError::Kind::kMalformed);
    EXPECT_NE(decoded.error().message().find("truncated"), std::string::npos)
        << decoded.error().message();
  });
}

TEST(ClientCatalogTest, RefusesEveryFlippedByte) {
  const Bytes file = written_file(sample_catalog());
  for (size_t at = 0; at < file.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes damaged = file;
    damaged[at] ^= 0x40;
    // Flipping bit 0x40 in the magic or in the version byte is caught by those checks first. Every
    // other byte up to and including the stored CRC fails the CRC, the flags byte among them, so
    // the CRC is checked before the flags. The last four bytes are the trailer.
    const char* expected = at < 4                 ? "not a namespace catalog"
                           : at == 4              ? "unsupported catalog version"
                           : at < file.size() - 4 ? "damaged: the CRC-32"
                                                  : "truncated or damaged";
    auto decoded = decode_catalog(damaged);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(expected), std::string::npos)
        << decoded.error().message();
  }
}

TEST(ClientCatalogTest, RefusesInconsistentBodiesWithAValidCrc) {
  const auto d = digest_of(0);
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  // Each entry needs at least 18 bytes (a one-byte delta, the 16-byte digest and a one-byte size),
  // so a count of 2 needs 36 and UINT32_MAX needs 77309411310. In the cut-short case the 36 bytes
  // pass that bound, but the first entry takes 1 + 16 + 10 = 27. That leaves 9 bytes: a delta and
  // only 8 bytes of the second digest. Counted from the file's start, position 42 is the tenth
  // byte of the size field, which begins at 33.
  const Case cases[] = {
      {"count beyond what the bytes can hold",
       seal(header(2).leb128(1).bytes(d).leb128(1).take()),
       "entry count 2 needs at least 36 bytes of entries, but the file holds 18"},
      {"largest count", seal(header(UINT32_MAX).take()),
       "entry count 4294967295 needs at least 77309411310 bytes of entries, but the file holds 0"},
      {"count within the bound, entries cut short",
       // Two 18-byte slots' worth, but the first entry is 27 bytes long.
       seal(header(2).leb128(1).bytes(d).leb128(UINT64_MAX).zeros(9).take()),
       "malformed entries: failed to fill whole buffer; While parsing field 'digest' in "
       "CatalogEntry; While parsing field 'entries' in NamespaceCatalog"},
      {"bytes after the last entry",
       seal(header(1).leb128(1).bytes(d).leb128(1).u8(0).take()),
       "1 bytes follow the last of 1 entries"},
      {"size needs more than 64 bits",
       seal(header(1).leb128(1).bytes(d).bytes(Bytes(10, 0xFF)).u8(0x01).take()),
       "LEB128 value does not fit in 64 bits (at position 42); While parsing field 'size' in "
       "CatalogEntry"},
      {"file id past 0xFFFFFFFF",
       seal(header(2).leb128(0xFFFFFFFF).bytes(d).leb128(1).leb128(1).bytes(d).leb128(1).take()),
       "file id delta 1 after 0xFFFFFFFF goes past 0xFFFFFFFF"},
      {"delta wider than 32 bits", seal(header(1).leb128(1ull << 32).bytes(d).leb128(1).take()),
       "file id delta 4294967296 after 0x00000000 goes past 0xFFFFFFFF"},
      {"full digest flag", seal(header(0, 1, CATALOG_FLAG_FULL_SHA256).take()),
       "entries with full 32-byte digests (flag 0x01) are not supported"},
      {"unknown flag", seal(header(0, 1, 0x02).take()), "unknown flags 0x02"},
      {"version 2", seal(header(0, 2).take()),
       "unsupported catalog version 2; this reader knows version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_catalog(c.file);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().message().find(c.message), std::string::npos)
        << decoded.error().message();
  }
}

TEST(ClientCatalogTest, ReadingAFileNamesIt) {
  auto missing = read_catalog_file("/nonexistent/eor-portal.bin");
  ASSERT_FALSE(missing.has_value());
  // A missing file is an I/O error whose message quotes the path and gives the system's error
  // text.
  EXPECT_EQ(missing.error().kind(), ClientError::Kind::kIo);
  EXPECT_EQ(missing.error().message(),
            "read \"/nonexistent/eor-portal.bin\": No such file or directory");
}

}  // namespace
}  // namespace mosaicor
