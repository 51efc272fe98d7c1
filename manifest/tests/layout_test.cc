/*
 * Pins the path helpers of the layout namespace. It checks the v1 and v2 shard paths, link paths
 * per namespace and catalog paths, and it checks the tests for hex digits, for tree paths and for
 * digest-named files.
 */
#include "manifest/layout.h"

#include <gtest/gtest.h>

#include <array>

namespace mosaicor {
namespace {

TEST(LayoutTest, PathsOfBothSchemas) {
  const std::string sha(64, 'e');
  // Schema v1 names a shard by its full 64-digit hex.
  EXPECT_EQ(layout::shard_path_v1(sha), "shards/" + sha + ".bin");

  DigestPrefix digest{0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const std::string hex = "abcd0102030405060708090a0b0c0d0e";
  // Schema v2 files a shard under its first two hex digits, whether it is given as a DigestPrefix
  // or as hex.
  EXPECT_EQ(layout::shard_path_v2(digest), "shards/ab/" + hex + ".bin");
  EXPECT_EQ(layout::shard_path_v2(hex), "shards/ab/" + hex + ".bin");
  EXPECT_EQ(layout::shard_prefix(hex), "ab");
  EXPECT_EQ(layout::shard_file_name(hex), hex + ".bin");

  // Slashes in a label become '-', and the id is written as 0x plus eight upper-case digits, so
  // 0x1000A2B becomes 0x01000A2B.
  EXPECT_EQ(layout::link_path("eor/portal", 0x1000A2B), "shards/eor-portal/0x01000A2B.bin");
  EXPECT_EQ(layout::link_dir("quillmarsh/core/x"), "shards/quillmarsh-core-x");
  EXPECT_EQ(layout::link_name(0), "0x00000000.bin");
  // The link target is relative, leading from a namespace directory under shards/ back to the
  // shard's two-digit directory.
  EXPECT_EQ(layout::link_target(hex), "../ab/" + hex + ".bin");
  EXPECT_EQ(layout::catalog_path("quillmarsh/core"), "manifest/quillmarsh-core.bin");
  EXPECT_EQ(layout::catalog_name("eor/cell"), "eor-cell.bin");
}

TEST(LayoutTest, HexDigitsOfOneCaseAndLength) {
  EXPECT_TRUE(layout::is_hex_digits("0123456789abcdef", 16));
  EXPECT_TRUE(layout::is_hex_digits("01AF", 4, layout::HexCase::kUpper));
  EXPECT_TRUE(layout::is_hex_digits("", 0));
  // Mixed case, a non-hex letter, one digit short and one digit too many must each fail.
  for (const char* text : {"0123456789abcdeF", "0123456789abcdeg", "0123456789abcde", "0123456789abcdef0"}) {
    EXPECT_FALSE(layout::is_hex_digits(text, 16)) << text;
  }
  EXPECT_FALSE(layout::is_hex_digits("01af", 4, layout::HexCase::kUpper));
  EXPECT_FALSE(layout::is_hex_digits("01AG", 4, layout::HexCase::kUpper));
}

TEST(LayoutTest, TreePathsStayInsideAndMeanTheSameToEveryReader) {
  // Dots are refused only as whole components, so "a..b/.c" passes while "..", "./x" and "x/." do
  // not.
  for (const char* path : {"manifest.json", "shards/ab/abcd.bin", "manifest/eor-cell.0a.bin", "a..b/.c"}) {
    EXPECT_TRUE(layout::is_tree_path(path)) << path;
  }
  for (const char* path : {"", "/etc/passwd", "shards/../../x", "..", "./x", "x/.", "a//b", "x/",
                           "x\nmanifest.json", "a\\b", "..\\x", "a\x7f", "a\tb"}) {
    EXPECT_FALSE(layout::is_tree_path(path)) << path;
  }
}

TEST(LayoutTest, DigestNamedFilesOfEverySchema) {
  const std::string h32(32, 'a');
  const std::string h64(64, 'b');
  // These are the accepted forms: 64 digits in shards/, 2 plus 32 digits in shards/, and 32 digits
  // for packs, for boot archives and after a catalog label.
  for (const std::string& path : {"shards/" + h64 + ".bin", "shards/aa/" + h32 + ".bin", "packs/" + h32 + ".pack",
                                  "boot/" + h32 + ".qma", "manifest/eor-cell." + h32 + ".bin"}) {
    EXPECT_TRUE(layout::is_digest_named(path)) << path;
  }
  // "shards/ab/" fails because the directory must repeat the name's first two digits, and here
  // they are "aa". Links, plain catalogs, empty or nested labels, wrong extensions and upper-case
  // digits fail too.
  for (const std::string& path :
       {"shards/ab/" + h32 + ".bin", std::string("shards/eor-cell/0x01000001.bin"), std::string("manifest/eor-cell.bin"),
        "manifest/." + h32 + ".bin", "manifest/a/b." + h32 + ".bin", "packs/" + h32 + ".bin",
        "packs/" + std::string(32, 'A') + ".pack", std::string("boot.qma"), std::string("releases/3.json")}) {
    EXPECT_FALSE(layout::is_digest_named(path)) << path;
  }
}

}  // namespace
}  // namespace mosaicor
