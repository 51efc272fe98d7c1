/*
 * Tests format_shard_key, which joins a namespace and a 32-bit id as the namespace, ":0x" and
 * eight zero-padded upper-case hex digits. Also tests namespace_slug, which turns each '/' into
 * '-' and leaves every other byte as it is, multibyte UTF-8 and backslashes included.
 */
#include "manifest/shard_key.h"

#include <string>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(ShardKeyTest, FormatsEightUpperCaseHexDigits) {
  EXPECT_EQ(format_shard_key("eor/portal", 1), "eor/portal:0x00000001");
  EXPECT_EQ(format_shard_key("eor/cell", 0xA9B4), "eor/cell:0x0000A9B4");
  // Lower-case hex digits in the input come out upper case.
  EXPECT_EQ(format_shard_key("eor/local", 0x0abcdef0), "eor/local:0x0ABCDEF0");
  EXPECT_EQ(format_shard_key("quillmarsh/core", 0xFFFFFFFF), "quillmarsh/core:0xFFFFFFFF");
  EXPECT_EQ(format_shard_key("eor/portal", 0), "eor/portal:0x00000000");
}

TEST(NamespaceSlugTest, ReplacesEverySlashAndNothingElse) {
  EXPECT_EQ(namespace_slug("eor/portal"), "eor-portal");
  EXPECT_EQ(namespace_slug("quillmarsh"), "quillmarsh");
  // Repeated, leading and trailing slashes are each replaced one for one; none are merged or
  // trimmed.
  EXPECT_EQ(namespace_slug("a//b"), "a--b");
  EXPECT_EQ(namespace_slug("/x/y/"), "-x-y-");
  EXPECT_EQ(namespace_slug("caf\xC3\xA9/\\dir"), "caf\xC3\xA9-\\dir");
  EXPECT_EQ(namespace_slug(""), "");
}

}  // namespace
}  // namespace mosaicor
