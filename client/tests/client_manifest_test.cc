/*
 * Checks parse_manifest against documents rendered by render_manifest_v1, v2 and v3. Each round
 * trip must yield the matching variant alternative and keep the fields that were set. Refusals
 * must be kMalformed, with a message naming the first bad field by its dotted and indexed path.
 * Members the reader does not know are passed over.
 */
#include "client/manifest_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

ManifestV1 sample_v1() {
  ManifestV1 m;
  m.generated_at = "2026-03-01T08:05:09Z";
  // The checks below read 7 as portal_dat_iteration, and 4294967295, the largest 32-bit value, as
  // local_dat_iteration.
  m.source = {7, 8, 4294967295u};
  m.boot_pack = {"boot.qma", 1234, std::string(64, 'a'), {"eor/cell:0xA9B4FFFE", "eor/portal:0x01000001"}};
  m.shards = {
      {"eor/cell:0xA9B4FFFE", {std::string(64, 'b'), 0, "shards/" + std::string(64, 'b') + ".bin"}},
      {"eor/portal:0x01000001", {std::string(64, 'c'), 1ull << 40, "shards/" + std::string(64, 'c') + ".bin"}},
  };
  return m;
}

ManifestV2 sample_v2() {
  ManifestV2 m;
  m.generated_at = "2028-02-29T23:59:59Z";
  m.source = {11, 22, 33};
  // catalog_url_template, shard_url_template and catalog_version keep their defaults. Tests below
  // rely on these rendering as "manifest/{namespace_slug}.bin",
  // "shards/{sha256_prefix2}/{sha256}.bin" and 1.
  m.boot_pack = {"boot.qma", 4096, std::string(64, 'd')};
  m.namespaces = {"eor/cell", "eor/local", "eor/portal", "quillmarsh/core"};
  return m;
}

TEST(ClientManifestTest, ReadsWhatSchema1Renders) {
  const ManifestV1 m = sample_v1();
  auto parsed = parse_manifest(render_manifest_v1(m).value());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(manifest_version(*parsed), 1u);
  const ManifestV1& p = std::get<ManifestV1>(*parsed);
  EXPECT_EQ(p.version, 1u);
  EXPECT_EQ(p.generated_at, m.generated_at);
  EXPECT_EQ(p.source.local_dat_iteration, 4294967295u);
  EXPECT_EQ(p.source.portal_dat_iteration, 7u);
  EXPECT_EQ(p.boot_pack.size, 1234u);
  EXPECT_EQ(p.boot_pack.sha256, m.boot_pack.sha256);
  EXPECT_EQ(p.boot_pack.covers, m.boot_pack.covers);
  ASSERT_EQ(p.shards.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(p.shards[i].first, m.shards[i].first);
    EXPECT_EQ(p.shards[i].second.sha256, m.shards[i].second.sha256);
    EXPECT_EQ(p.shards[i].second.size, m.shards[i].second.size);
    EXPECT_EQ(p.shards[i].second.url, m.shards[i].second.url);
  }

  // A default ManifestV1 must round trip too, parsing back with no shards.
  ManifestV1 empty;
  auto parsed_empty = parse_manifest(render_manifest_v1(empty).value());
  ASSERT_TRUE(parsed_empty.has_value()) << parsed_empty.error().message();
  EXPECT_TRUE(std::get<ManifestV1>(*parsed_empty).shards.empty());
}

TEST(ClientManifestTest, ReadsWhatSchema2Renders) {
  for (bool with_template : {true, false}) {
    SCOPED_TRACE(with_template);
    ManifestV2 m = sample_v2();
    // Without a template the parsed optional must come back empty as well.
    if (!with_template) m.catalog_url_template.reset();
    auto parsed = parse_manifest(render_manifest_v2(m).value());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(manifest_version(*parsed), 2u);
    const ManifestV2& p = std::get<ManifestV2>(*parsed);
    EXPECT_EQ(p.generated_at, m.generated_at);
    EXPECT_EQ(p.source.cell_dat_iteration, 22u);
    EXPECT_EQ(p.boot_pack.url, "boot.qma");
    EXPECT_EQ(p.boot_pack.size, 4096u);
    EXPECT_EQ(p.boot_pack.sha256, m.boot_pack.sha256);
    EXPECT_EQ(p.catalog_version, 1u);
    EXPECT_EQ(p.namespaces, m.namespaces);
    EXPECT_EQ(p.shard_url_template, "shards/{sha256_prefix2}/{sha256}.bin");
    EXPECT_EQ(p.catalog_url_template, m.catalog_url_template);
  }
}

TEST(ClientManifestTest, ReadsSchema3ThroughTheSameEntry) {
  ManifestV3 m;
  m.generated_at = "2026-03-01T08:05:09Z";
  m.boot_pack = {"boot/" + std::string(32, 'a') + ".qma", 10, std::string(64, 'a')};
  m.packs = {{"packs/" + std::string(32, 'b') + ".pack", 20, std::string(64, 'b')}};
  auto parsed = parse_manifest(render_manifest_v3(m).value());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // manifest_version reports 3 for the third alternative, so callers can branch on it before
  // std::get.
  EXPECT_EQ(manifest_version(*parsed), 3u);
  EXPECT_EQ(std::get<ManifestV3>(*parsed).packs, m.packs);

  // Schema 3's own reader names what is wrong, in its words.
  m.packs[0].url = "../x.pack";
  parsed = parse_manifest(render_manifest_v3(m).value());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ClientError::Kind::kMalformed);
  EXPECT_EQ(parsed.error().message(), "field 'packs[0].url' must be a path inside the tree, found \"../x.pack\"");
}

TEST(ClientManifestTest, NamesTheFirstBadField) {
  // Each case edits one member of an otherwise valid document.
  const std::string v2 = render_manifest_v2(sample_v2()).value();
  const std::string v1 = render_manifest_v1(sample_v1()).value();
  auto edit = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The lambda edits the first match only. It uses EXPECT rather than ASSERT because ASSERT
    // cannot be used in a lambda that returns a string.
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string json;
    std::string message;
  };
  // Messages are compared by prefix, since the invalid-JSON case continues with the parser's own
  // text. A version 3 document with nothing else names 'release', so that member is checked first.
  // 4294967296 is one past the 32-bit range. Edits such as turning "boot_pack": { into
  // "boot_pack": 5, "x": { keep the JSON valid by moving the original object under an unknown
  // member.
  const Case cases[] = {
      {"{", "not valid JSON: "},
      {"[2]", "the document must be an object, found an array"},
      {"{}", "field 'version' is missing"},
      {R"({"version": "2"})", "field 'version' must be an unsigned integer, found a string"},
      {R"({"version": 4})", "unsupported manifest version 4; this reader knows versions 1, 2 and 3"},
      {R"({"version": 3})", "field 'release' is missing"},
      {R"({"version": 2.0})", "field 'version' must be an unsigned integer, found a fractional number"},
      {edit(v2, "\"size\": 4096", "\"size\": \"4096\""),
       "field 'boot_pack.size' must be an unsigned integer, found a string"},
      {edit(v2, "\"size\": 4096,", ""), "field 'boot_pack.size' is missing"},
      {edit(v2, "\"cell_dat_iteration\": 22", "\"cell_dat_iteration\": -22"),
       "field 'source.cell_dat_iteration' must be an unsigned integer, found a negative number"},
      {edit(v2, "\"cell_dat_iteration\": 22", "\"cell_dat_iteration\": 4294967296"),
       "field 'source.cell_dat_iteration' is 4294967296, above the largest allowed 4294967295"},
      {edit(v2, "\"eor/local\"", "7"), "field 'namespaces[1]' must be a string, found an unsigned integer"},
      {edit(v2, "\"manifest/{namespace_slug}.bin\"", "false"),
       "field 'catalog_url_template' must be a string or null, found a boolean"},
      {edit(v2, "\"catalog_version\": 1", "\"catalog_version\": 2"),
       "unsupported catalog_version 2; this reader knows catalog version 1"},
      {edit(v2, "\"boot_pack\": {", "\"boot_pack\": 5, \"x\": {"),
       "field 'boot_pack' must be an object, found an unsigned integer"},
      {edit(v1, "\"url\": \"shards/cccc", "\"uri\": \"shards/cccc"),
       "field 'shards.eor/portal:0x01000001.url' is missing"},
      {edit(v1, "\"covers\": [", "\"covers\": [null, "),
       "field 'boot_pack.covers[0]' must be a string, found null"},
      {edit(v1, "\"shards\": {", "\"shards\": [], \"x\": {"),
       "field 'shards' must be an object, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_manifest(c.json);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), ClientError::Kind::kMalformed);
    EXPECT_EQ(parsed.error().message().substr(0, c.message.size()), c.message)
        << parsed.error().message();
  }
}

TEST(ClientManifestTest, IgnoresMembersItDoesNotKnow) {
  // An unknown member, a zero size, an empty digest, no namespaces and a template without
  // {sha256_prefix2} are all accepted.
  auto parsed = parse_manifest(R"({"version": 2, "generated_at": "x", "future": [1],
      "source": {"portal_dat_iteration": 1, "cell_dat_iteration": 2, "local_dat_iteration": 3},
      "boot_pack": {"url": "boot.qma", "size": 0, "sha256": "", "covers": []},
      "catalog_version": 1, "namespaces": [], "shard_url_template": "s/{sha256}",
      "catalog_url_template": null})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // A null catalog_url_template parses as an empty optional, not as an error.
  EXPECT_FALSE(std::get<ManifestV2>(*parsed).catalog_url_template.has_value());
  EXPECT_EQ(std::get<ManifestV2>(*parsed).shard_url_template, "s/{sha256}");
}

}  // namespace
}  // namespace mosaicor
