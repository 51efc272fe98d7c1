/*
 * Tests the version 2 manifest. BootPackV2::from takes a version 1 boot pack and keeps only url,
 * size and sha256. render_manifest_v2 writes catalog_version 1 and the two url templates even
 * though the test never sets them, so those values come from ManifestV2's defaults. A reset
 * catalog template renders as null, and text that is not UTF-8 comes back as an error carrying the
 * library's type_error 316 message.
 */
#include "manifest/manifest_v2.h"

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(ManifestV2Test, BootPackDropsCovers) {
  // The covers list passed here has no counterpart in BootPackV2. Only the three remaining fields
  // are checked.
  const BootPackV2 pack = BootPackV2::from({"boot.qma", 77, "ab", {"eor/cell:0x00000001"}});
  EXPECT_EQ(pack.url, "boot.qma");
  EXPECT_EQ(pack.size, 77u);
  EXPECT_EQ(pack.sha256, "ab");
}

TEST(ManifestV2Test, ExactText) {
  ManifestV2 m;
  m.generated_at = "2028-02-29T23:59:59Z";
  m.source = {11, 22, 33};
  m.boot_pack = {"boot.qma", 4096, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"};
  // Namespaces render as a JSON array in the order they are given.
  m.namespaces = {"eor/cell", "eor/local", "eor/portal"};
  const auto text = render_manifest_v2(m);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"json({
  "version": 2,
  "generated_at": "2028-02-29T23:59:59Z",
  "source": {
    "portal_dat_iteration": 11,
    "cell_dat_iteration": 22,
    "local_dat_iteration": 33
  },
  "boot_pack": {
    "url": "boot.qma",
    "size": 4096,
    "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
  },
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin"
})json");
}

TEST(ManifestV2Test, NoNamespacesAndNoCatalogTemplate) {
  ManifestV2 m;
  m.generated_at = "1970-01-01T00:00:00Z";
  // A size of 0 and a quote inside sha256 check that the boot pack's values are escaped and not
  // dropped.
  m.boot_pack = {"boot.qma", 0, "x\"y"};
  // Resetting the optional renders the member as null. It is not omitted.
  m.catalog_url_template.reset();
  const auto text = render_manifest_v2(m);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"json({
  "version": 2,
  "generated_at": "1970-01-01T00:00:00Z",
  "source": {
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "boot.qma",
    "size": 0,
    "sha256": "x\"y"
  },
  "catalog_version": 1,
  "namespaces": [],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": null
})json");
}

TEST(ManifestV2Test, TextThatIsNotUtf8IsTheWritersError) {
  ManifestV2 m;
  // A 0xfe byte never appears in valid UTF-8, so rendering must fail.
  m.namespaces = {"eor/\xfe"};
  const auto text = render_manifest_v2(m);
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().find("[json.exception.type_error.316]"), std::string::npos) << text.error();
}

}  // namespace
}  // namespace mosaicor
