/*
 * Tests that render_manifest_v1 writes a manifest as JSON indented by two spaces with its members
 * in a fixed order, and that the output equals what an insertion-ordered nlohmann tree would
 * produce. small_manifest builds a fixture with two shards, and shard derives each entry's url
 * from its digest. naive_render is the reference that the empty and escape cases are compared
 * against. Text that is not valid UTF-8 must come back as the error value, carrying exactly the
 * message the JSON library throws for it.
 */
#include "manifest/manifest_v1.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// ShardEntry is filled in the order sha256, size, url. The url is "shards/" + digest + ".bin", so
// in the expected text the url repeats the digest.
ShardEntry shard(const std::string& digest, uint64_t size) {
  return {digest, size, "shards/" + digest + ".bin"};
}

// Shards are a list of key and entry pairs, and they render in the order they are listed here.
ManifestV1 small_manifest() {
  ManifestV1 m;
  m.generated_at = "2026-03-01T08:05:09Z";
  m.source = {1, 2, 3};
  m.boot_pack = {"boot.qma", 1234, kAbcDigest, {"eor/cell:0xA9B4FFFE", "eor/portal:0x01000001"}};
  m.shards = {{"eor/cell:0xA9B4FFFE", shard(kEmptyDigest, 0)},
              {"eor/portal:0x01000001", shard(kAbcDigest, 3)}};
  return m;
}

// The document as a plain ordered JSON tree would render it.
std::string naive_render(const ManifestV1& m) {
  // ordered_json keeps members in insertion order rather than sorting them. The assignments below
  // therefore set the member order that render_manifest_v1 must match.
  ordered_json doc;
  doc["version"] = m.version;
  doc["generated_at"] = m.generated_at;
  doc["source"]["portal_dat_iteration"] = m.source.portal_dat_iteration;
  doc["source"]["cell_dat_iteration"] = m.source.cell_dat_iteration;
  doc["source"]["local_dat_iteration"] = m.source.local_dat_iteration;
  doc["boot_pack"]["url"] = m.boot_pack.url;
  doc["boot_pack"]["size"] = m.boot_pack.size;
  doc["boot_pack"]["sha256"] = m.boot_pack.sha256;
  // The array is set explicitly so that an empty covers list renders as [] and not as null.
  doc["boot_pack"]["covers"] = ordered_json::array();
  for (const auto& cover : m.boot_pack.covers) doc["boot_pack"]["covers"].push_back(cover);
  // The object is set for the same reason: with no shards the member renders as {} rather than
  // null.
  doc["shards"] = ordered_json::object();
  for (const auto& [key, entry] : m.shards) {
    doc["shards"][key]["sha256"] = entry.sha256;
    doc["shards"][key]["size"] = entry.size;
    doc["shards"][key]["url"] = entry.url;
  }
  // dump(2) indents by two spaces and adds no trailing newline. By default it escapes control
  // characters, passes valid UTF-8 through unchanged, and throws type_error 316 on invalid UTF-8.
  return doc.dump(2);
}

TEST(ManifestV1Test, ExactText) {
  const auto text = render_manifest_v1(small_manifest());
  // The error is streamed so that a failed render shows the writer's own message.
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"json({
  "version": 1,
  "generated_at": "2026-03-01T08:05:09Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.qma",
    "size": 1234,
    "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "covers": [
      "eor/cell:0xA9B4FFFE",
      "eor/portal:0x01000001"
    ]
  },
  "shards": {
    "eor/cell:0xA9B4FFFE": {
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "size": 0,
      "url": "shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"
    },
    "eor/portal:0x01000001": {
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "size": 3,
      "url": "shards/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.bin"
    }
  }
})json");
}

TEST(ManifestV1Test, EmptyBundle) {
  ManifestV1 m;
  m.generated_at = "1970-01-01T00:00:00Z";
  m.boot_pack = {"boot.qma", 120, kEmptyDigest, {}};
  const auto text = render_manifest_v1(m);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"json({
  "version": 1,
  "generated_at": "1970-01-01T00:00:00Z",
  "source": {
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "boot.qma",
    "size": 120,
    "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "covers": []
  },
  "shards": {}
})json");
  // Comparing with naive_render ties the hand-written expected text to the library's rendering of
  // the same empty manifest.
  EXPECT_EQ(*text, naive_render(m));
}

TEST(ManifestV1Test, ShardsMatchAPlainJsonTreeWithEscapes) {
  ManifestV1 m = small_manifest();
  m.generated_at = "tab\there";
  // These values sit at the limits of their types (the largest 32-bit and 64-bit values). This
  // checks that numbers are neither wrapped nor shortened.
  m.source = {0xFFFFFFFF, 0, 7};
  m.boot_pack.size = UINT64_MAX;
  m.boot_pack.covers.push_back("quote\" back\\ slash/");
  // The keys and strings carry control bytes, DEL, a quote, a backslash and multibyte UTF-8. The
  // expectation is whatever escapes the library writes, kept in insertion order.
  m.shards = {
      {"ctl\x01\x1f\x7f:0x00000000", {"a\"b", 0, "new\nline"}},
      {"eor/cell2:0x00000001", {"\b\f\r", UINT64_MAX, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}},
      {"eor/cell:0xFFFFFFFF", shard(kAbcDigest, 12345678901234ull)},
      {"eor/local:0x00000002", {"del\x7f", 1, "plain/ascii"}},
  };
  const auto text = render_manifest_v1(m);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, naive_render(m));
}

// One manifest carries a lone 0xff byte in a shard key. The other carries a 0xc3 lead byte with no
// continuation byte in covers. Neither is valid UTF-8.
TEST(ManifestV1Test, TextThatIsNotUtf8IsTheWritersError) {
  ManifestV1 in_shards = small_manifest();
  in_shards.shards.push_back({"eor/\xff", shard(kAbcDigest, 1)});
  ManifestV1 in_covers = small_manifest();
  in_covers.boot_pack.covers.push_back("\xc3");
  for (const ManifestV1& m : {in_shards, in_covers}) {
    std::string writer_text;
    try {
      // The reference render throws from dump, and the test keeps its what() text to compare
      // against.
      naive_render(m);
    } catch (const nlohmann::json::exception& e) {
      writer_text = e.what();
    }
    EXPECT_NE(writer_text.find("[json.exception.type_error.316]"), std::string::npos);
    const auto text = render_manifest_v1(m);
    ASSERT_FALSE(text.has_value());
    // The renderer must report the library's message exactly, not a message of its own.
    EXPECT_EQ(text.error(), writer_text);
  }
}

}  // namespace
}  // namespace mosaicor
