/*
 * Covers the index delta codec. make_patch turns one encoded page into another as a list of copy
 * and addition operations. apply_patch rebuilds the target from the source and checks the result
 * against digests the patch carries. An IndexDelta bundles a head patch with a pack table and
 * keyed page patches, for encode_index_delta and decode_index_delta. Pages come from page_of,
 * which writes a realistic page that an optional callback then revises, so the size of a patch can
 * be weighed against a small edit. Other tests rebuild unrelated bytes, refuse tampered patches,
 * refuse hand-written hostile deltas by their error text, and match the byte example in
 * docs/index-format.md.
 */
#include "manifest/index_delta.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"
#include "manifest/index_pages.h"
#include "manifest/tests/doc_example.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the first 16 bytes of the SHA-256 digest, the same prefix the patch records for its source
// and target.
DigestPrefix digest_of(const Bytes& bytes) {
  const Sha256Digest d = sha256(bytes);
  DigestPrefix out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// A page of `count` entries, as a bake writes one, before and after a
// revision changes some of them.
IndexPage page_of(uint32_t count, const std::function<void(IndexPage&)>& revise = nullptr) {
  IndexPage page;
  page.label = "eor/cell";
  page.packs = {DigestPrefix{1}, DigestPrefix{2}};
  for (uint32_t i = 0; i < count; ++i) {
    IndexEntry e;
    // Ids step by 3, which leaves gaps where a case can add an entry without breaking the
    // ascending order.
    e.file_id = 0xA9B40100 + 3 * i;
    // Each entry's digest is the hash of its own index, so no two entries share a digest.
    const Sha256Digest d = sha256(std::span(reinterpret_cast<const uint8_t*>(&i), sizeof(i)));
    std::memcpy(e.digest.data(), d.data(), e.digest.size());
    // Entries alternate between packs 0 and 1. Their offsets start at 8 and advance by 700, and
    // each stores 500 bytes that decode to 1400.
    e.place = PackPlace{i % 2, 8 + 700ull * i, 500, 1400, PackCodec::kZstd};
    page.entries.push_back(e);
  }
  // The revision runs after the page is fully built, so everything it does not touch encodes
  // exactly as in the unrevised page.
  if (revise) revise(page);
  return page;
}

TEST(IndexDeltaTest, PatchesRebuildRevisedPagesAndCostTheirChanges) {
  struct Case {
    const char* name;
    std::function<void(IndexPage&)> revise;
    size_t most_bytes;  // of the encoded patch, beyond its fixed part
  };
  // Each budget grows with the edit. For example, three scattered changes may cost up to 160
  // bytes, while an unchanged page may cost only 8.
  const std::vector<Case> cases = {
      {"unchanged", nullptr, 8},
      {"one entry edited", [](IndexPage& p) { p.entries[40].digest[3] ^= 1; }, 64},
      {"one entry moved", [](IndexPage& p) { p.entries[70].place.offset = 1u << 30; }, 64},
      {"one entry added", [](IndexPage& p) {
         IndexEntry e = p.entries[10];
         e.file_id += 1;
         // Copying entry 10 and adding 1 to its id gives 0xA9B40100 + 31. That lies between entry
         // 10 (+30) and entry 11 (+33), so the ids still ascend.
         p.entries.insert(p.entries.begin() + 11, e);
       }, 96},
      {"one entry removed", [](IndexPage& p) { p.entries.erase(p.entries.begin() + 99); }, 64},
      {"three apart", [](IndexPage& p) {
         p.entries[5].digest[0] ^= 1;
         p.entries[60].digest[0] ^= 1;
         p.entries[140].digest[0] ^= 1;
       }, 160},
  };
  // The same unrevised 150-entry page is the source for every case.
  const Bytes before = encode_index_page(page_of(150));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes after = encode_index_page(page_of(150, c.revise));
    const IndexPatch patch = make_patch(before, after);
    auto rebuilt = apply_patch(patch, before);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_EQ(*rebuilt, after);
    const size_t encoded = encode_page_patch(patch).size();
    // A fixed 43 bytes plus the case's budget. For example, a patch of an unchanged page must
    // encode in 51 bytes or fewer.
    EXPECT_LE(encoded, 8 + 32 + 2 + 1 + c.most_bytes) << "of a page of " << after.size() << " bytes";
    auto decoded = decode_page_patch(encode_page_patch(patch));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // The encoded patch must decode back to an identical patch, operations included.
    EXPECT_EQ(*decoded, patch);
  }
}

TEST(IndexDeltaTest, PatchesOfUnrelatedBytesStillRebuildThem) {
  const Bytes before(100, 'a');
  Bytes after(5000);
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(i * 7 + i / 13);
  // Covers short to long, long to short, and an empty source or an empty target. An empty target
  // must still rebuild as zero bytes.
  for (const auto& [source, target] : std::vector<std::pair<Bytes, Bytes>>{{before, after}, {after, before}, {{}, after}, {after, {}}}) {
    auto rebuilt = apply_patch(make_patch(source, target), source);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
    EXPECT_EQ(*rebuilt, target);
  }
}

TEST(IndexDeltaTest, ApplyRefusesAnotherSourceAndWhatDoesNotYieldTheTarget) {
  const Bytes before = encode_index_page(page_of(20));
  const Bytes after = encode_index_page(page_of(20, [](IndexPage& p) { p.entries[3].digest[0] ^= 1; }));
  const IndexPatch patch = make_patch(before, after);
  // At least two operations are needed, so that altering only the first still leaves a patch that
  // could otherwise run.
  ASSERT_GE(patch.ops.size(), 2u);
  Bytes other = before;
  // One flipped bit in the source must be caught, since the patch was made from different bytes.
  other[30] ^= 1;
  EXPECT_FALSE(apply_patch(patch, other).has_value());

  IndexPatch past = patch;
  // A copy that starts at the very end of the source reads past it and must be refused.
  past.ops.front().source_offset = before.size();
  EXPECT_FALSE(apply_patch(past, before).has_value());
  IndexPatch wrong = patch;
  // The operations still produce the right bytes, but those bytes no longer match the recorded
  // target digest.
  wrong.target[0] ^= 1;
  EXPECT_FALSE(apply_patch(wrong, before).has_value());
  IndexPatch longer = patch;
  // One more byte would carry the output past the patch's target size.
  longer.ops.push_back(PatchOp{false, 1, 0, {0}});
  EXPECT_FALSE(apply_patch(longer, before).has_value());
}

IndexDelta sample_delta() {
  const Bytes a = encode_index_page(page_of(30));
  const Bytes b = encode_index_page(page_of(31));
  IndexDelta delta;
  // The head patch turns a 30-entry page into a 31-entry one.
  delta.head = make_patch(a, b);
  delta.packs = {DigestPrefix{7}};
  // The page patches are keyed by ascending prefixes 1 and 2, the order the decoder requires.
  delta.pages = {{DigestPrefix{1}, {DigestPrefix{9}, {0, 8, 40, 90, PackCodec::kZstd}}},
                 {DigestPrefix{2}, {DigestPrefix{8}, {0, 48, 33, 33, PackCodec::kRaw}}}};
  return delta;
}

TEST(IndexDeltaTest, DeltaAndPagePatchRoundTripAndEveryCutIsRefused) {
  const IndexDelta delta = sample_delta();
  const Bytes file = encode_index_delta(delta);
  auto decoded = decode_index_delta(file);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, delta);
  expect_every_prefix_fails(file, decode_index_delta);
  const Bytes patch = encode_page_patch(delta.head);
  expect_every_prefix_fails(patch, decode_page_patch);
  // Each decoder must refuse the other's bytes rather than misread them.
  EXPECT_FALSE(decode_page_patch(file).has_value());
  EXPECT_FALSE(decode_index_delta(patch).has_value());
}

TEST(IndexDeltaTest, HostileDeltasAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> write;  // after the header
    const char* reason;
  };
  // A head patch of `target_size` bytes and `ops` operations, whose
  // operations the case writes.
  auto head = [](ByteWriter& out, uint64_t target_size, uint64_t ops) { out.zeros(32).leb128(target_size).leb128(ops); };
  // What follows a sound empty head patch: the pack table and page patches.
  auto pages = [&head](ByteWriter& out) { head(out, 0, 0); };
  // Operations are written as the length shifted left by 1, with the low bit set for an addition.
  // A copy is followed by its source offset; an addition is followed by its bytes. For example, a
  // copy of 5 bytes against a 4-byte target leaves "4 of the target" to fill, a copy of 3 yields
  // only 3, and an addition of 4 with only 3 bytes following runs out of bytes.
  const std::vector<Case> cases = {
      {"a target past the cap", [&](ByteWriter& out) { head(out, (256u << 20) + 1, 0); }, "more than the"},
      {"an operation of no bytes", [&](ByteWriter& out) { head(out, 4, 1); out.leb128(0).leb128(0); }, "no bytes"},
      {"operations past the target", [&](ByteWriter& out) { head(out, 4, 1); out.leb128(5 << 1).leb128(0); },
       "4 of the target are left"},
      {"operations short of the target", [&](ByteWriter& out) { head(out, 4, 1); out.leb128(3 << 1).leb128(0); },
       "yield 3 bytes"},
      {"an addition past the bytes", [&](ByteWriter& out) { head(out, 4, 1); out.leb128(4 << 1 | 1).zeros(3); },
       "bytes"},
      {"a page patch count past the bytes", [&](ByteWriter& out) { pages(out); out.leb128(0).leb128(1000).zeros(40); },
       "do not fit"},
      {"a page patch outside the pack table",
       [&](ByteWriter& out) { pages(out); out.leb128(0).leb128(1).zeros(32).leb128(0).leb128(8).leb128(0).leb128(9); },
       "not in the pack table"},
      {"page patches out of order", [&](ByteWriter& out) {
         // This writes a pack table of one pack and then two page patches whose 16-byte keys start
         // with 2 and then 1, so the second key is the lower one.
         pages(out);
         out.leb128(1).zeros(16).leb128(2);
         out.u8(2).zeros(15).zeros(16).leb128(0).leb128(8).leb128(0).leb128(9);
         out.u8(1).zeros(15).zeros(16).leb128(0).leb128(20).leb128(0).leb128(9);
       }, "sources must ascend"},
      {"a byte after the end", [&](ByteWriter& out) { pages(out); out.leb128(0).leb128(0).u8(0); }, "1 bytes follow its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter out(64);
    // The header is the magic, a byte of 1, a flags byte at offset 5 and two reserved zero bytes;
    // every case writes after it.
    out.text("QMXD").u8(1).u8(0).u16(0);
    c.write(out);
    auto decoded = decode_index_delta(out.buffer());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
  Bytes flagged = encode_index_delta(sample_delta());
  // Setting flag bit 1 at offset 5 must be refused with the unknown bits shown in hex.
  flagged[5] = 2;
  auto decoded = decode_index_delta(flagged);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("unknown flags 0x02"), std::string::npos) << decoded.error();
}

TEST(IndexDeltaTest, DocumentedExampleIsWhatTheEncoderWrites) {
  const Bytes documented = documented_bytes("index-format.md", "<!-- index-example: delta -->");
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes hello_world = {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd'};
  // The patch copies the 5 bytes of "hello" from offset 0 and then adds the 7 bytes ", world",
  // which together make the 12-byte target.
  const IndexPatch patch{digest_of(hello), digest_of(hello_world), hello_world.size(),
                         {{true, 5, 0, {}}, {false, 7, 0, {',', ' ', 'w', 'o', 'r', 'l', 'd'}}}};
  // The delta has no packs and no page patches, so its whole byte form is the header plus the head
  // patch.
  EXPECT_EQ(encode_index_delta(IndexDelta{patch, {}, {}}), documented);
  auto decoded = decode_index_delta(documented);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The decoded head patch must still apply to "hello" and yield the full target.
  auto rebuilt = apply_patch(decoded->head, hello);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_EQ(*rebuilt, hello_world);
}

}  // namespace
}  // namespace mosaicor
