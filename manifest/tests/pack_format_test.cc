/*
 * Tests the pack file format. PackWriter places entries after a fixed-size header, and finish()
 * appends an index and a footer. decode_pack reads that index back, and unpack_entry turns one
 * entry's stored bytes back into content, refusing any size or digest mismatch. The add helper
 * stores bytes through store_bytes, which picks zstd or raw, and keys each entry by the first 16
 * bytes of its SHA-256. Cut files, flipped index or footer bytes, mismatched entries and an
 * oversized footer count must all be refused. The documented hex dump must equal the writer's
 * bytes.
 */
#include "manifest/pack_format.h"

#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/every_cut.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// The key keeps the first 16 of the digest's 32 bytes.
DigestPrefix prefix_of(const Bytes& bytes) {
  const Sha256Digest digest = sha256(bytes);
  DigestPrefix out;
  std::copy_n(digest.begin(), 16, out.begin());
  return out;
}

PackEntry add(PackWriter& writer, const Bytes& bytes) {
  auto stored = store_bytes(bytes, kDefaultPackCompressionLevel);
  EXPECT_TRUE(stored.has_value());
  // The entry records the original size; the stored bytes may be smaller when the codec is zstd.
  return writer.add(prefix_of(bytes), static_cast<uint32_t>(bytes.size()), stored->codec, stored->bytes);
}

struct TwoEntryPack {
  // A run of one byte compresses, so it is stored as zstd. The noise does not compress, so it
  // stays raw; the first test asserts both choices.
  Bytes text = Bytes(3000, 'a');  // compresses
  Bytes noise;                    // does not
  std::vector<PackEntry> entries;
  Bytes file;

  TwoEntryPack() {
    noise.resize(200);
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed, so the noise is identical on every run.
    // Each byte takes bits 16 to 23 of the state.
    for (uint8_t& b : noise) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    PackWriter writer;
    entries.push_back(add(writer, text));
    entries.push_back(add(writer, noise));
    file = writer.finish();
  }
};

TEST(PackFormatTest, RoundTripsEntriesThroughIndexAndCodecs) {
  const TwoEntryPack pack;
  ASSERT_EQ(pack.entries[0].codec, PackCodec::kZstd);
  ASSERT_EQ(pack.entries[1].codec, PackCodec::kRaw);
  // Entries are laid end to end: the first starts right after the header, and the second starts
  // where the first ends.
  EXPECT_EQ(pack.entries[0].offset, kPackHeaderSize);
  EXPECT_EQ(pack.entries[1].offset, pack.entries[0].end());

  auto index = decode_pack(pack.file);
  ASSERT_TRUE(index.has_value()) << index.error();
  // The decoded index must equal the entries that add returned, field for field.
  EXPECT_EQ(*index, pack.entries);
  const std::span<const uint8_t> file(pack.file);
  for (size_t i = 0; i < 2; ++i) {
    // Each entry's stored bytes are sliced from the file by the offset and stored_length that the
    // decoded index gives.
    auto bytes = unpack_entry((*index)[i], file.subspan((*index)[i].offset, (*index)[i].stored_length));
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, i == 0 ? pack.text : pack.noise);
  }
  // The file ends with a fixed four-byte magic.
  EXPECT_EQ(std::string(pack.file.end() - 4, pack.file.end()), "KPMQ");
  // The file size is the end of the last entry, plus kPackIndexEntrySize bytes for each of the two
  // entries, plus the footer.
  EXPECT_EQ(pack.file.size(), pack.entries[1].end() + 2 * kPackIndexEntrySize + kPackFooterSize);
}

// finish() resets the writer: the next pack starts its first entry right after the header again.
TEST(PackFormatTest, WriterStartsOverAfterEachPack) {
  PackWriter writer;
  add(writer, Bytes(100, 'x'));
  writer.finish();
  add(writer, Bytes(100, 'y'));
  const Bytes second = writer.finish();
  auto index = decode_pack(second);
  ASSERT_TRUE(index.has_value()) << index.error();
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ((*index)[0].offset, kPackHeaderSize);
}

TEST(PackFormatTest, EmptyPackIsHeaderAndFooter) {
  // With no entries the index takes no bytes, leaving only the header and the footer.
  const Bytes file = PackWriter().finish();
  EXPECT_EQ(file.size(), kPackHeaderSize + kPackFooterSize);
  auto index = decode_pack(file);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_TRUE(index->empty());
}

TEST(PackFormatTest, EveryCutAndEveryFlippedIndexByteIsRefused) {
  const TwoEntryPack pack;
  // decode_pack must fail on every cut form of the file the helper supplies.
  expect_every_prefix_fails(pack.file, [](std::span<const uint8_t> cut) { return decode_pack(cut); });
  // The index starts where the last entry ends. Flipping the low bit of any byte from there to the
  // end, in the index or the footer, must be refused.
  const size_t index_at = pack.entries[1].end();
  for (size_t at = index_at; at < pack.file.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes damaged = pack.file;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(decode_pack(damaged).has_value());
  }
}

TEST(PackFormatTest, UnpackRefusesEntriesThatDoNotMatchTheirIndex) {
  const TwoEntryPack pack;
  const std::span<const uint8_t> file(pack.file);
  const PackEntry zstd = pack.entries[0];
  const auto stored = file.subspan(zstd.offset, zstd.stored_length);
  struct Case {
    const char* name;
    PackEntry entry;
    Bytes stored;
  };
  // Each case changes one thing the stored bytes are checked against: the size, the first digest
  // byte, or the stored length.
  PackEntry smaller = zstd, larger = zstd, other_digest = zstd, cut = zstd;
  smaller.size -= 1;
  larger.size += 1;
  other_digest.digest[0] ^= 1;
  // The length and the bytes agree here, but the zstd frame is missing its last byte, so
  // decompression must fail.
  cut.stored_length -= 1;
  const std::vector<Case> cases = {
      {"claims fewer bytes than the frame yields", smaller, Bytes(stored.begin(), stored.end())},
      {"claims more bytes than the frame yields", larger, Bytes(stored.begin(), stored.end())},
      {"digest differs", other_digest, Bytes(stored.begin(), stored.end())},
      {"frame cut short", cut, Bytes(stored.begin(), stored.end() - 1)},
      {"stored length differs", zstd, Bytes(stored.begin(), stored.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(unpack_entry(c.entry, c.stored).has_value());
  }
}

TEST(PackFormatTest, FooterThatPromisesMoreIndexThanTheFileHoldsIsRefusedBeforeReading) {
  const TwoEntryPack pack;
  Bytes footer(pack.file.end() - kPackFooterSize, pack.file.end());
  // Both count bytes set to 0xFF claim far more index entries than the file holds. Given the file
  // size, decode_pack_footer refuses before reading any index bytes.
  footer[8] = 0xFF;  // entry count
  footer[9] = 0xFF;
  auto decoded = decode_pack_footer(footer, pack.file.size());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("does not fill"), std::string::npos) << decoded.error();
}

TEST(PackFormatTest, PackNameIsTheDigestOfTheWholeFile) {
  const TwoEntryPack pack;
  // The pack name is the first 32 hex characters, or 16 bytes, of the SHA-256 of the whole file.
  EXPECT_EQ(pack_digest_hex(pack.file), sha256_hex(pack.file).substr(0, 32));
}

// The example in docs/pack-format.md is what the encoder writes.
TEST(PackFormatTest, DocumentedExampleIsWhatTheWriterWrites) {
  // MOSAICOR_SOURCE_DIR must be defined at build time so the test can find the documentation file.
  std::ifstream doc(std::string(MOSAICOR_SOURCE_DIR) + "/docs/pack-format.md");
  ASSERT_TRUE(doc.good());
  std::string line;
  Bytes documented;
  bool in_dump = false;
  while (std::getline(doc, line)) {
    if (line == "```hex") { in_dump = true; continue; }
    // Only the first fenced hex block is read, from the line after its opening fence to its
    // closing fence.
    if (in_dump && line == "```") break;
    if (!in_dump) continue;
    // The first six characters of each dump line are skipped. The rest is whitespace-separated hex
    // bytes.
    std::istringstream fields(line.substr(6));
    std::string byte;
    while (fields >> byte) documented.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  PackWriter writer;
  add(writer, hello);
  const Bytes file = writer.finish();
  EXPECT_EQ(file, documented);
  // The name derived from the documented file is fixed as well, so the documentation and the
  // encoder cannot drift apart.
  EXPECT_EQ(pack_digest_hex(file), "1c04270af734f9dc7cedfd9b4d3ce562");
}

}  // namespace
}  // namespace mosaicor
