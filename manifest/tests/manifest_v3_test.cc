/*
 * Tests render_manifest_v3 and parse_manifest_v3 as a pair. A rendered sample must parse back to
 * equal fields and render again to the same text. Any document that breaks a rule must be refused
 * with an error that quotes the first offending member. Refusals come from text substitutions on
 * the rendered sample or, for the catalog version 3 rules, from rendering a manifest that breaks
 * them and then parsing it. named_files lists the files a parsed manifest refers to, with the
 * index and its delta last.
 */
#include "manifest/manifest_v3.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

// Sixty-four hex characters, the length a sha256 member needs. The "short digest" case shows that
// three characters are refused.
const std::string kDigest(64, 'a');

ManifestV3 sample() {
  ManifestV3 m;
  m.release = 7;
  m.generated_at = "2026-12-13T14:00:00Z";
  m.source = {1, 2, 3};
  // Each url is a relative path under its own directory, the shape that the url cases below break
  // with "..", a leading slash or a control character.
  m.boot_pack = {"boot/" + std::string(32, 'b') + ".qma", 1000, kDigest};
  m.namespaces = {{"eor/cell", {"manifest/eor-cell." + std::string(32, 'c') + ".bin", 24, kDigest}}};
  m.packs = {{"packs/" + std::string(32, 'd') + ".pack", 4194304, kDigest}};
  return m;
}

TEST(ManifestV3Test, RoundTripsAndRendersMembersInOrder) {
  auto text = render_manifest_v3(sample());
  ASSERT_TRUE(text.has_value()) << text.error();
  // Comparing find positions fixes member order: version must come before release, and namespaces
  // before packs.
  EXPECT_LT(text->find("\"version\": 3"), text->find("\"release\": 7"));
  EXPECT_LT(text->find("\"namespaces\""), text->find("\"packs\""));
  // The rendered text ends at the closing brace, with no trailing newline.
  EXPECT_NE(text->back(), '\n');
  auto parsed = parse_manifest_v3(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->release, 7u);
  EXPECT_EQ(parsed->namespaces, sample().namespaces);
  EXPECT_EQ(parsed->packs, sample().packs);
  // The expected result is compared with the original string, so a parse followed by a render must
  // reproduce the text byte for byte.
  EXPECT_EQ(render_manifest_v3(*parsed), text);
}

TEST(ManifestV3Test, RefusesDocumentsNamingTheFirstBadMember) {
  struct Case {
    const char* json_change;  // a member replaced in the rendered sample
    std::string from, to;
    const char* reason;
  };
  // Each case replaces the first occurrence of from with to, and reason must appear in the error.
  // The short digest's from includes the lines up to catalog_version, so it matches the boot
  // pack's sha256, which sits just before that member. Changing catalog_version from the sample's
  // 2 to 1 must be refused.
  const std::vector<Case> cases = {
      {"release text", "\"release\": 7", "\"release\": \"7\"", "'release'"},
      {"pack size negative", "\"size\": 4194304", "\"size\": -1", "'packs[0].size'"},
      {"catalog url escapes", "\"manifest/eor-cell.", "\"../manifest/eor-cell.", "'namespaces[0].url'"},
      {"absolute pack url", "\"packs/", "\"/packs/", "'packs[0].url'"},
      {"control character in a url", "\"packs/", "\"packs/\\n", "'packs[0].url'"},
      {"short digest", "\"sha256\": \"" + kDigest + "\"\n  },\n  \"catalog_version\"",
       "\"sha256\": \"abc\"\n  },\n  \"catalog_version\"", "'boot_pack.sha256'"},
      {"catalog version", "\"catalog_version\": 2", "\"catalog_version\": 1", "catalog_version 1"},
      {"packs not a list", "\"packs\": [", "\"packs\": {\"x\": [", "'packs'"},
  };
  const std::string good = *render_manifest_v3(sample());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_change);
    std::string text = good;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    // This substitution opens an extra object around the packs array. Inserting "}" before the
    // last closing brace balances the braces, so the refusal concerns the type of packs rather
    // than broken JSON.
    if (std::string(c.json_change) == "packs not a list") text.insert(text.rfind('}'), "}");
    auto parsed = parse_manifest_v3(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
  }
}

TEST(ManifestV3Test, CatalogVersion3NamesItsIndexAndRefusesHalfOfEither) {
  ManifestV3 m = sample();
  // Catalog version 3 requires an index and an empty namespaces list. The sample's namespace is
  // removed and an index and its delta are added.
  m.catalog_version = kCatalogVersionIndex;
  m.namespaces.clear();
  m.index = PublishedFile{"manifest/index." + std::string(32, 'e') + ".bin", 300, kDigest};
  m.index_delta = PublishedFile{"manifest/index-delta." + std::string(32, 'f') + ".bin", 40, kDigest};
  auto text = render_manifest_v3(m);
  ASSERT_TRUE(text.has_value()) << text.error();
  // In version 3 the index and then its delta render after packs.
  EXPECT_LT(text->find("\"packs\""), text->find("\"index\""));
  EXPECT_LT(text->find("\"index\""), text->find("\"index_delta\""));
  auto parsed = parse_manifest_v3(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->index, m.index);
  EXPECT_EQ(parsed->index_delta, m.index_delta);
  const std::vector<PublishedFile> named = named_files(*parsed);
  // end()[-2] is the second-to-last element. The index comes just before the delta at the end of
  // the list.
  EXPECT_EQ(named.end()[-2], *m.index);
  EXPECT_EQ(named.back(), *m.index_delta);

  struct Case {
    const char* name;
    ManifestV3 manifest;
    const char* reason;
  };
  // Each copy breaks exactly one rule: the index is missing, namespaces are present, an index
  // appears under catalog version 2, or the delta url leaves the tree.
  ManifestV3 no_index = m, with_namespaces = m, index_in_v2 = sample(), bad_url = m;
  no_index.index.reset();
  with_namespaces.namespaces = sample().namespaces;
  index_in_v2.index = m.index;
  bad_url.index_delta->url = "../index-delta.bin";
  for (const Case& c : {Case{"no index", no_index, "'index' is required"},
                        Case{"namespaces", with_namespaces, "'namespaces' must be empty"},
                        Case{"index in catalog version 2", index_in_v2, "belong to catalog_version 3"},
                        Case{"delta outside the tree", bad_url, "'index_delta.url'"}}) {
    SCOPED_TRACE(c.name);
    // The renderer accepts these manifests and only the parser refuses them, so each is rendered
    // and then parsed.
    auto refused = parse_manifest_v3(*render_manifest_v3(c.manifest));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace mosaicor
