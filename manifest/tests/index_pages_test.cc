/*
 * Covers the index page and head codecs: encode_index_page and decode_index_page for the id and
 * closure page kinds, and encode_index_head and decode_index_head for the head that lists each
 * namespace's pages. It also tests the find lookups on both. Fixtures built from name, raw and
 * zstd give small values whose fields are easy to read. Each test round trips them, cuts them at
 * every length, or breaks one rule and matches the decoder's reason. PageFields writes a page by
 * hand so that one case can corrupt a single value the encoder would never write. The last test
 * rebuilds the documented example and compares it byte for byte.
 */
#include "manifest/index_pages.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"
#include "manifest/tests/doc_example.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes count up from the seed. For example, name(10) is 10, 11, ..., 25.
DigestPrefix name(uint8_t seed) {
  DigestPrefix d;
  std::iota(d.begin(), d.end(), seed);
  return d;
}

PackPlace raw(uint32_t pack, uint64_t offset, uint64_t size) {
  // A raw place stores exactly as many bytes as it decodes to.
  return PackPlace{pack, offset, size, size, PackCodec::kRaw};
}

PackPlace zstd(uint32_t pack, uint64_t offset, uint64_t stored, uint64_t size) {
  return PackPlace{pack, offset, stored, size, PackCodec::kZstd};
}

IndexPage cell_page() {
  IndexPage page;
  page.kind = PageKind::kId;
  page.label = "eor/cell";
  page.packs = {name(1), name(2), name(3)};
  // The ids ascend. The entries include a raw entry of size 0 and a zstd entry at offset 4194303
  // of pack 1.
  page.entries = {{0xA9B40100, name(10), zstd(0, 8, 90, 1200)},
                  {0xA9B4FFFE, name(11), raw(0, 98, 40)},
                  {0xA9B4FFFF, name(12), zstd(1, 4194303, 7000, 200000)},
                  {0xA9B5FFFF, name(13), raw(1, 8, 0)}};
  // Closure lists are keyed by entry index, here entries 1 and 3. Every page they name lies in
  // pack 2.
  page.closures = {{1, {{name(20), raw(2, 8, 300)}, {name(21), zstd(2, 308, 150, 900)}}},
                   {3, {{name(22), raw(2, 458, 61)}}}};
  return page;
}

IndexPage closure_page() {
  IndexPage page;
  page.kind = PageKind::kClosure;
  page.label = "eor/portal";
  // The model is set to the id of the page's second entry.
  page.model = 0x02000123;
  page.packs = {name(4)};
  page.entries = {{0x01000007, name(30), raw(0, 8, 12)}, {0x02000123, name(31), zstd(0, 20, 30, 77)}};
  return page;
}

IndexHead head() {
  IndexHead h;
  h.packs = {name(2), name(5)};
  // "eor/cell" has two pages starting at ids 0 and 0xA9B40100, with bound modulus 64. "eor/portal"
  // has one page, starting at 0x01000001.
  h.namespaces = {{"eor/cell", 64, {{0x00000000, {name(40), raw(0, 8, 4000)}},
                                    {0xA9B40100, {name(41), zstd(1, 8, 3000, 4100)}}}},
                  {"eor/portal", 1, {{0x01000001, {name(42), raw(1, 3008, 16000)}}}}};
  return h;
}

TEST(IndexPagesTest, HeadAndBothPageKindsRoundTrip) {
  for (const IndexPage& page : {cell_page(), closure_page()}) {
    auto decoded = decode_index_page(encode_index_page(page));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, page);
  }
  auto decoded = decode_index_head(encode_index_head(head()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, head());
}

TEST(IndexPagesTest, LookupsFindThePageAndTheEntry) {
  const IndexHead h = head();
  struct Case {
    const char* label;
    uint32_t id;
    int page;  // in the namespace, or -1 for none
  };
  // A lookup gives the page with the greatest start not above the id. For example, 0xA9B400FF goes
  // to page 0 and 0xFFFFFFFF to page 1, while 0x01000000 falls below the only portal page. "eor"
  // is refused even though it is a prefix of both labels.
  for (const Case& c : std::vector<Case>{{"eor/cell", 0, 0},
                                         {"eor/cell", 0xA9B400FF, 0},
                                         {"eor/cell", 0xA9B40100, 1},
                                         {"eor/cell", 0xFFFFFFFF, 1},
                                         {"eor/portal", 0x01000000, -1},
                                         {"eor/portal", 0x01000001, 0},
                                         {"eor/local", 5, -1},
                                         {"eor", 5, -1}}) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.id));
    const PageListing* found = h.find(c.label, c.id);
    if (c.page < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    // Comparing addresses proves that find returns a pointer into the head itself rather than to a
    // copy.
    const auto& pages = c.label == std::string("eor/cell") ? h.namespaces[0].pages : h.namespaces[1].pages;
    EXPECT_EQ(found, &pages[static_cast<size_t>(c.page)]);
  }
  const IndexPage page = cell_page();
  ASSERT_NE(page.find(0xA9B4FFFF), nullptr);
  EXPECT_EQ(page.find(0xA9B4FFFF)->digest, name(12));
  // Page lookups match exact ids: 0xA9B4FFFD lies below the page's other ids yet is absent.
  EXPECT_EQ(page.find(0xA9B4FFFD), nullptr);
}

TEST(IndexPagesTest, EveryCutIsRefused) {
  expect_every_prefix_fails(encode_index_page(cell_page()), decode_index_page);
  expect_every_prefix_fails(encode_index_page(closure_page()), decode_index_page);
  expect_every_prefix_fails(encode_index_head(head()), decode_index_head);
}

// Writes a page field by field, so that each hostile case changes one.
struct PageFields {
  std::string magic = "QMXP";
  uint8_t version = 1, kind = 1;
  uint16_t reserved = 0;
  std::string label = "eor/cell";
  uint64_t pack_count = 2;
  uint64_t entry_count = 2;
  // The second id is written as a delta from the first, so a delta of 0 repeats the first id.
  uint64_t first_id = 0xA9B4FFFE, second_delta = 1;
  // These are the place fields of the second entry: its pack index, offset, stored length and
  // size.
  uint64_t pack = 1, offset = 8, stored = 0, size = 5;
  // The defaults write one closure list, for entry 1, holding one page in pack 0.
  uint64_t list_count = 1, list_entry = 1, list_pages = 1, ref_pack = 0;
  Bytes trailing;

  Bytes encode() const {
    ByteWriter out;
    out.text(magic).u8(version).u8(kind).u16(reserved).leb128(label.size()).text(label).leb128(pack_count);
    // At most two pack names are written whatever pack_count claims, so a large count must fail
    // because its bytes do not fit.
    for (uint64_t i = 0; i < std::min<uint64_t>(pack_count, 2); ++i) out.bytes(name(static_cast<uint8_t>(i)));
    out.leb128(entry_count);
    out.leb128(first_id).bytes(name(7)).leb128(0).leb128(8).leb128(0).leb128(5);
    out.leb128(second_delta).bytes(name(8)).leb128(pack).leb128(offset).leb128(stored).leb128(size);
    out.leb128(list_count);
    if (list_count > 0) {
      // A closure list is written as its entry index, its page count and then one page reference
      // with its place.
      out.leb128(list_entry).leb128(list_pages).bytes(name(9)).leb128(ref_pack).leb128(8).leb128(0).leb128(40);
    }
    out.bytes(trailing);
    return out.take();
  }
};

TEST(IndexPagesTest, HostilePagesAreRefusedWithTheirReason) {
  // The defaults must decode, so that each case below fails only because of the value it changes.
  ASSERT_TRUE(decode_index_page(PageFields{}.encode()).has_value()) << decode_index_page(PageFields{}.encode()).error();
  struct Case {
    const char* name;
    std::function<void(PageFields&)> change;
    const char* reason;
  };
  // Some limits are pinned at their edge. 0xA9B4FFFE plus a delta of 0x60000000 reaches
  // 0x109B4FFFE, past 32 bits. Offset 7 falls inside the pack header while 8 does not. A size of
  // (256 << 20) + 1 exceeds the 268435456-byte cap. A closure list for entry 2 passes the last
  // index, 1, of a two-entry page.
  const std::vector<Case> cases = {
      {"another magic", [](PageFields& f) { f.magic = "QMXH"; }, "instead of \"QMXP\""},
      {"a later version", [](PageFields& f) { f.version = 2; }, "unsupported index format version 2"},
      {"an unknown kind", [](PageFields& f) { f.kind = 3; }, "unknown page kind 3"},
      {"reserved bytes set", [](PageFields& f) { f.reserved = 1; }, "reserved bytes"},
      {"an empty label", [](PageFields& f) { f.label = ""; }, "1 to 32 bytes"},
      {"a label of 33 bytes", [](PageFields& f) { f.label = std::string(33, 'a'); }, "1 to 32 bytes"},
      {"a zero byte in the label", [](PageFields& f) { f.label = std::string("eor\0cell", 8); }, "no zero byte"},
      {"a pack count past the bytes", [](PageFields& f) { f.pack_count = 1u << 30; }, "do not fit"},
      {"an entry count past the bytes", [](PageFields& f) { f.entry_count = 1000; }, "do not fit"},
      {"no entry", [](PageFields& f) { f.entry_count = 0; }, "at least one entry"},
      {"a repeated id", [](PageFields& f) { f.second_delta = 0; }, "must ascend"},
      {"an id past 32 bits", [](PageFields& f) { f.second_delta = 0x60000000; }, "passes 4294967295"},
      {"a pack outside the table", [](PageFields& f) { f.pack = 2; }, "not in the pack table"},
      {"an offset in the pack header", [](PageFields& f) { f.offset = 7; }, "pack's header"},
      {"a size past the cap", [](PageFields& f) { f.size = (256u << 20) + 1; }, "268435456"},
      {"a stored length past the cap", [](PageFields& f) { f.stored = 1ull << 40; }, "stored bytes"},
      {"closures of an entry not in the page", [](PageFields& f) { f.list_entry = 2; }, "passes 1"},
      {"a closure list without pages", [](PageFields& f) { f.list_pages = 0; }, "at least one page"},
      {"a closure page outside the pack table", [](PageFields& f) { f.ref_pack = 5; }, "not in the pack table"},
      {"a byte after the end", [](PageFields& f) { f.trailing = {0}; }, "1 bytes follow its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFields fields;
    c.change(fields);
    auto decoded = decode_index_page(fields.encode());
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
}

TEST(IndexPagesTest, HostileHeadsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(IndexHead&)> change;
    const char* reason;
  };
  // Swapping the two cell pages makes their start ids descend; the error for this carries the
  // 32-bit limit in its text.
  const std::vector<Case> cases = {
      {"namespaces out of order", [](IndexHead& h) { std::swap(h.namespaces[0], h.namespaces[1]); }, "must ascend"},
      {"a namespace listed twice", [](IndexHead& h) { h.namespaces[1].label = "eor/cell"; }, "must ascend"},
      {"pages out of order", [](IndexHead& h) { std::swap(h.namespaces[0].pages[0], h.namespaces[0].pages[1]); },
       "passes 4294967295"},
      {"a namespace without pages", [](IndexHead& h) { h.namespaces[1].pages.clear(); }, "at least one page"},
      {"a bound modulus of 0", [](IndexHead& h) { h.namespaces[0].bound_modulus = 0; }, "at least 1"},
      {"a page outside the pack table", [](IndexHead& h) { h.namespaces[1].pages[0].page.place.pack = 2; },
       "not in the pack table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexHead h = head();
    c.change(h);
    auto decoded = decode_index_head(encode_index_head(h));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find(c.reason), std::string::npos) << decoded.error();
  }
  Bytes flagged = encode_index_head(head());
  // Setting flag bit 0 at offset 5 must be refused by name, as with deltas.
  flagged[5] = 1;
  auto decoded = decode_index_head(flagged);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("unknown flags 0x01"), std::string::npos) << decoded.error();
  // A page's bytes must not pass as a head.
  EXPECT_FALSE(decode_index_head(encode_index_page(cell_page())).has_value());
}

Bytes documented(const std::string& name) {
  return documented_bytes("index-format.md", "<!-- index-example: " + name + " -->");
}

DigestPrefix digest_of(std::span<const uint8_t> bytes) {
  const Sha256Digest d = sha256(bytes);
  DigestPrefix out;
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

// Reads 32 hex digits two at a time into 16 bytes.
DigestPrefix from_hex(const std::string& hex) {
  DigestPrefix out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// The bytes a pack holding `page` alone has, as an index pack of the
// example: what names the pack.
DigestPrefix pack_holding(const Bytes& page) {
  // The pack holds the page as its only raw entry, and the pack's digest prefix is what names it.
  PackWriter writer;
  writer.add(digest_of(page), static_cast<uint32_t>(page.size()), PackCodec::kRaw, page);
  return from_hex(pack_digest_hex(writer.finish()));
}

TEST(IndexPagesTest, DocumentedExampleIsWhatTheEncoderWrites) {
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const DigestPrefix content_pack = from_hex("1c04270af734f9dc7cedfd9b4d3ce562");
  const PackPlace at_8{0, 8, 5, 5, PackCodec::kRaw};

  // The closure page's model is the id of its only entry, "hello" stored raw at offset 8 of the
  // content pack.
  IndexPage closure{PageKind::kClosure, "eor/portal", 0x01000001, {content_pack}, {{0x01000001, digest_of(hello), at_8}}, {}};
  const Bytes closure_bytes = encode_index_page(closure);
  EXPECT_EQ(closure_bytes, documented("closure-page"));

  // The closure page is stored raw at offset 8 of pack 1, which is the pack that holds it alone.
  const PageRef closure_ref{digest_of(closure_bytes), {1, 8, closure_bytes.size(), closure_bytes.size(), PackCodec::kRaw}};
  // The id page's closure list belongs to entry 0, and its pack table pairs the content pack with
  // the closure page's pack.
  IndexPage id{PageKind::kId, "eor/cell", 0, {content_pack, pack_holding(closure_bytes)}, {{0xA9B4FFFE, digest_of(hello), at_8}},
               {{0, {closure_ref}}}};
  const Bytes id_bytes = encode_index_page(id);
  EXPECT_EQ(id_bytes, documented("id-page"));

  IndexHead head;
  head.packs = {pack_holding(id_bytes)};
  // The head's only page for "eor/cell" starts at the id of the id page's only entry, with bound
  // modulus 1.
  head.namespaces = {{"eor/cell", 1, {{0xA9B4FFFE, {digest_of(id_bytes), {0, 8, id_bytes.size(), id_bytes.size(), PackCodec::kRaw}}}}}};
  const Bytes head_bytes = encode_index_head(head);
  EXPECT_EQ(head_bytes, documented("head"));
  // This pins the head's name: the first 32 hex digits of its SHA-256.
  EXPECT_EQ(sha256_hex(head_bytes).substr(0, 32), "91f75bf6c5d8cb407a42e8a0ad51538a");

  for (const char* name : {"closure-page", "id-page"}) {
    auto decoded = decode_index_page(documented(name));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
  }
  auto decoded = decode_index_head(documented("head"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The documented head must decode to exactly the head built here.
  EXPECT_EQ(*decoded, head);
}

}  // namespace
}  // namespace mosaicor
