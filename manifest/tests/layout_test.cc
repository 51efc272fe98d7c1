#include "manifest/layout.h"

#include <gtest/gtest.h>

#include <array>

namespace mosaicor {
namespace {

TEST(LayoutTest, PathsOfBothSchemas) {
  const std::string sha(64, 'e');
  EXPECT_EQ(layout::shard_path_v1(sha), "shards/" + sha + ".bin");

  DigestPrefix digest{0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const std::string hex = "abcd0102030405060708090a0b0c0d0e";
  EXPECT_EQ(layout::shard_path_v2(digest), "shards/ab/" + hex + ".bin");
  EXPECT_EQ(layout::shard_path_v2(hex), "shards/ab/" + hex + ".bin");
  EXPECT_EQ(layout::shard_prefix(hex), "ab");
  EXPECT_EQ(layout::shard_file_name(hex), hex + ".bin");

  EXPECT_EQ(layout::link_path("eor/portal", 0x1000A2B), "shards/eor-portal/0x01000A2B.bin");
  EXPECT_EQ(layout::link_dir("quillmarsh/core/x"), "shards/quillmarsh-core-x");
  EXPECT_EQ(layout::link_name(0), "0x00000000.bin");
  EXPECT_EQ(layout::link_target(hex), "../ab/" + hex + ".bin");
  EXPECT_EQ(layout::catalog_path("quillmarsh/core"), "manifest/quillmarsh-core.bin");
  EXPECT_EQ(layout::catalog_name("eor/cell"), "eor-cell.bin");
}

}  // namespace
}  // namespace mosaicor
