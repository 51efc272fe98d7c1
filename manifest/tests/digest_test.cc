/*
 * Pins the SHA-256 helpers to fixed expected digests, and checks that sha256, sha256_hex and the
 * hex helpers agree on byte order and letter case.
 */
#include "manifest/digest.h"
#include "common/bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(DigestTest, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(as_bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Sha256Digest digest = sha256(as_bytes("abc"));
  // The first and last raw bytes equal the first and last hex pairs, so the array keeps the same
  // order as the hex text.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(DigestTest, ReusedContextStartsAfreshEachCall) {
  const std::vector<uint8_t> large(100000, 0x5A);
  const std::string first = sha256_hex(as_bytes("abc"));
  // Hashing 100000 bytes between two calls must leave no state behind that changes later digests.
  sha256(large);
  EXPECT_EQ(sha256_hex(as_bytes("abc")), first);
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DigestTest, HexHelpersAreLowerCaseHighNibbleFirst) {
  const std::vector<uint8_t> bytes = {0x00, 0x0F, 0xA0, 0xFF, 0x1B};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff1b");
  EXPECT_EQ(hex_lower({}), "");

  const Sha256Digest digest = sha256({});
  DigestPrefix prefix;
  // A DigestPrefix holds the first 16 bytes of a digest, so its hex is the first 32 characters of
  // the full hex.
  std::copy_n(digest.begin(), 16, prefix.begin());
  EXPECT_EQ(hex_encode_16(prefix), "e3b0c44298fc1c149afbf4c8996fb924");
}

}  // namespace
}  // namespace mosaicor
