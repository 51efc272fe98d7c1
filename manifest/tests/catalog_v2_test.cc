/*
 * Checks the version-2 packed catalog codec. Entries built by `entry` are encoded, decoded and
 * compared field by field. The tests also check that the decoder refuses any truncated file, any
 * file with one flipped bit, and well-formed files whose entries break the catalog's rules. The
 * empty encoding is 24 bytes with the version at offset 4. One test writes a recomputed CRC over
 * its first 16 bytes into offsets 16 to 19, little-endian, so that the decoder gets as far as
 * checking the entry count.
 */
#include "manifest/catalog_v2.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/testing/every_cut.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// Each entry has size 300. stored_length is 300 for kRaw and 120 otherwise, so raw entries obey
// the rule that their stored length equals their size.
PackedCatalogEntry entry(uint32_t file_id, uint32_t pack, uint64_t offset, PackCodec codec) {
  PackedCatalogEntry e;
  e.file_id = file_id;
  // The digest counts up from the id's low byte and wraps at 255. For example, 0x06000012 gives
  // 0x12, 0x13, 0x14 and so on.
  std::iota(e.digest.begin(), e.digest.end(), static_cast<uint8_t>(file_id));
  e.size = 300;
  e.pack = pack;
  e.offset = offset;
  e.stored_length = codec == PackCodec::kRaw ? 300 : 120;
  e.codec = codec;
  return e;
}

PackedCatalog sample() {
  // pack_count is 2 and the entries are listed out of file-id order. The round trip then proves
  // that the encoder sorts them: 0x06000010 must come back first.
  return PackedCatalog{2, {entry(0x06000012, 1, 8, PackCodec::kZstd), entry(0x06000010, 0, 4194000, PackCodec::kRaw)}};
}

TEST(CatalogV2Test, RoundTripsSortedByFileId) {
  const Bytes file = encode_packed_catalog(sample());
  auto decoded = decode_packed_catalog(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->pack_count, 2u);
  ASSERT_EQ(decoded->entries.size(), 2u);
  EXPECT_EQ(decoded->entries[0], entry(0x06000010, 0, 4194000, PackCodec::kRaw));
  EXPECT_EQ(decoded->entries[1], entry(0x06000012, 1, 8, PackCodec::kZstd));
  ASSERT_NE(decoded->find(0x06000012), nullptr);
  // 0x06000011 lies between the two stored ids, so a null result shows that find matches exact ids
  // rather than the nearest one.
  EXPECT_EQ(decoded->find(0x06000011), nullptr);
}

TEST(CatalogV2Test, EmptyCatalogIsTwentyFourBytesOfVersionTwo) {
  const Bytes file = encode_packed_catalog({});
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(file[4], 2);
  EXPECT_TRUE(decode_packed_catalog(file).has_value());
}

TEST(CatalogV2Test, EveryCutAndEveryFlippedByteIsRefused) {
  const Bytes file = encode_packed_catalog(sample());
  // Every prefix shorter than the whole file must fail to decode.
  expect_every_prefix_fails(file, [](std::span<const uint8_t> cut) { return decode_packed_catalog(cut); });
  for (size_t at = 0; at < file.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes damaged = file;
    // Flipping the low bit of each byte in turn must always be refused, so every byte of the file
    // is covered by some check.
    damaged[at] ^= 0x01;
    EXPECT_FALSE(decode_packed_catalog(damaged).has_value());
  }
}

TEST(CatalogV2Test, RefusesWellFormedFilesThatBreakItsRules) {
  struct Case {
    const char* name;
    PackedCatalog catalog;
    const char* reason;
  };
  PackedCatalogEntry raw_mismatch = entry(1, 0, 8, PackCodec::kRaw);
  // A raw entry stores its bytes as they are, so a length of 10 against a size of 300 breaks the
  // rule that the "raw" reason names.
  raw_mismatch.stored_length = 10;
  const std::vector<Case> cases = {
      {"pack beyond the count", PackedCatalog{1, {entry(1, 1, 8, PackCodec::kZstd)}}, "pack count"},
      {"raw entry with another length", PackedCatalog{1, {raw_mismatch}}, "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoder writes these catalogs without complaint; the rules are enforced only when
    // decoding.
    auto decoded = decode_packed_catalog(encode_packed_catalog(c.catalog));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
}

TEST(CatalogV2Test, EntryCountBeyondTheBytesIsRefusedBeforeAllocating) {
  Bytes file = encode_packed_catalog({});
  // Setting bytes 8 to 10 to 0xFF claims far more entries than 24 bytes could hold. The decoder
  // must refuse the count before it reserves room for those entries.
  file[8] = file[9] = file[10] = 0xFF;
  // A matching CRC, so that the count check itself is what refuses it.
  const uint32_t crc = crc32(std::span<const uint8_t>(file).first(16));
  // The CRC is stored little-endian, low byte first, in bytes 16 to 19.
  for (int i = 0; i < 4; ++i) file[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
  auto decoded = decode_packed_catalog(file);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("entry count"), std::string::npos) << decoded.error();
}

}  // namespace
}  // namespace mosaicor
