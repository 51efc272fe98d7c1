/*
 * Tests for ResourceNamespace and ResourceKey. A namespace holds its label in 32 bytes,
 * zero-padded. create checks a text label: empty first, then length, then NUL bytes. from_bytes
 * checks stored bytes: zero padding with no trailing data, then UTF-8. ResourceKey pairs a
 * namespace with a file id; the tests pin its ordering, equality and hash.
 */
#include "dat/resource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

using namespace std::string_literals;

// Builds the expected 32-byte storage: the first 32 bytes of prefix, with zeros after them.
std::array<uint8_t, 32> stored(std::string_view prefix) {
  std::array<uint8_t, 32> bytes{};
  std::memcpy(bytes.data(), prefix.data(), std::min<size_t>(prefix.size(), 32));
  return bytes;
}

TEST(ResourceNamespaceTest, CreateStoresTheLabelZeroPadded) {
  auto ns = ResourceNamespace::create("eor/cell");
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), "eor/cell");
  EXPECT_EQ(ns->bytes(), stored("eor/cell"));
}

// At exactly 32 bytes no padding zero is left, so as_str must take the length from the array size
// and not from a terminator.
TEST(ResourceNamespaceTest, ThirtyTwoByteLabelHasNoTerminatorAndRoundTrips) {
  const std::string label = "quillmarsh/core/" + std::string(16, 'z');
  ASSERT_EQ(label.size(), 32u);
  auto ns = ResourceNamespace::create(label);
  ASSERT_TRUE(ns);
  EXPECT_EQ(std::count(ns->bytes().begin(), ns->bytes().end(), 0), 0);
  EXPECT_EQ(ns->as_str(), label);

  // Stored bytes fed back through from_bytes must give an equal namespace.
  auto again = ResourceNamespace::from_bytes(ns->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ns);
  EXPECT_EQ(again->as_str(), label);
}

struct BadLabel {
  const char* name;
  std::string label;
  std::string displayed;
};

TEST(ResourceNamespaceTest, CreateRejectsInOrder) {
  // 33 bytes is one past the 32-byte limit.
  const std::string long_label(33, 'a');
  const BadLabel cases[] = {
      {"empty", "", "Invalid namespace: namespace label cannot be empty"},
      {"33 bytes", long_label,
       "Invalid namespace: namespace label '" + long_label + "' exceeds 32 bytes"},
      // Length is checked before the NUL byte.
      {"33 bytes with NUL", "a\0"s + std::string(31, 'b'),
       "Invalid namespace: namespace label 'a\0"s + std::string(31, 'b') + "' exceeds 32 bytes"},
      {"inner NUL", "eor\0cell"s, "Invalid namespace: namespace label 'eor\0cell' contains a NUL byte"s},
      {"trailing NUL", "eor/cell\0"s,
       "Invalid namespace: namespace label 'eor/cell\0' contains a NUL byte"s},
      {"only NUL", "\0"s, "Invalid namespace: namespace label '\0' contains a NUL byte"s},
  };
  for (const BadLabel& c : cases) {
    auto ns = ResourceNamespace::create(c.label);
    ASSERT_FALSE(ns) << c.name;
    EXPECT_EQ(ns.error().kind(), DatError::Kind::kInvalidNamespace) << c.name;
    EXPECT_EQ(ns.error().to_string(), c.displayed) << c.name;
  }
}

struct BadStored {
  const char* name;
  std::array<uint8_t, 32> bytes;
  std::string message;
};

TEST(ResourceNamespaceTest, FromBytesRejectsInOrder) {
  // Padding rule: once a zero byte appears, every later byte must be zero too.
  const std::string padded = "namespace bytes must be zero-padded without embedded trailing data";
  std::array<uint8_t, 32> zero_then_data{};
  zero_then_data[5] = 1;
  std::array<uint8_t, 32> stray = stored("eor/cell");
  stray[20] = 'x';
  // The first byte is zero and a later byte is not, so this fails the padding rule and not the
  // empty check.
  std::array<uint8_t, 32> last_byte_only{};
  last_byte_only[31] = 'a';
  std::array<uint8_t, 32> cut_at_31 = stored(std::string(31, 'n'));
  // Bytes 0 to 30 are 'n'. 0xE2 at index 31 starts a three-byte UTF-8 sequence with no room left,
  // so the error is an incomplete sequence from index 31.
  cut_at_31[31] = 0xE2;

  // from_bytes checks in this order: all zero is empty, then padding, then UTF-8. The UTF-8
  // messages give the byte index where the bad sequence starts.
  const BadStored cases[] = {
      {"all zero", {}, "namespace label cannot be empty"},
      {"zero then data", zero_then_data, padded},
      {"data in the last byte only", last_byte_only, padded},
      {"stray after label", stray, padded},
      {"invalid byte", stored("eor/\xFF"),
       "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4"},
      {"invalid third byte", stored("eor/\xE2\x82("),
       "namespace bytes are not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 4"},
      {"incomplete", stored("eor/\xE2\x82"),
       "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 4"},
      {"incomplete in the 32nd byte", cut_at_31,
       "namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 31"},
  };
  for (const BadStored& c : cases) {
    auto ns = ResourceNamespace::from_bytes(c.bytes);
    ASSERT_FALSE(ns) << c.name;
    EXPECT_EQ(ns.error().kind(), DatError::Kind::kInvalidNamespace) << c.name;
    EXPECT_EQ(ns.error().text(), c.message) << c.name;
  }
}

TEST(ResourceNamespaceTest, FromBytesAcceptsMultiByteLabels) {
  // Valid two- and three-byte UTF-8 sequences are accepted and returned unchanged.
  auto ns = ResourceNamespace::from_bytes(stored("caf\xC3\xA9/\xE2\x9C\x85"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), "caf\xC3\xA9/\xE2\x9C\x85");
}

// A test shorthand that builds a key from a label through known_namespace.
ResourceKey key(std::string_view label, uint32_t id) {
  return ResourceKey{known_namespace(label), id};
}

TEST(ResourceKeyTest, OrdersByLabelBytesPrefixFirstThenFileId) {
  // Given unsorted on purpose. The expected order shows that the label decides before the id:
  // "eor" with the largest id still sorts first.
  std::vector<ResourceKey> keys = {
      key("eor/portal", 0),      key("eor/cell2", 0),   key("eor/cell", 5),
      key("eor/\xC3\xA9", 0),    key("eor/cell", 1),    key("eor/Cell", 9),
      key("eor", 0xFFFFFFFF),    key("eor/cell", 0xFFFFFFFF),
  };
  std::sort(keys.begin(), keys.end());
  std::vector<std::pair<std::string, uint32_t>> order;
  for (const ResourceKey& k : keys) order.emplace_back(std::string(k.label()), k.file_id);
  // A shorter label sorts before any longer label it prefixes, as with "eor/cell" and "eor/cell2".
  // Uppercase sorts before lowercase, and within one label ids ascend.
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"eor", 0xFFFFFFFF},   {"eor/Cell", 9},   {"eor/cell", 1},
      {"eor/cell", 5},       {"eor/cell", 0xFFFFFFFF}, {"eor/cell2", 0},
      {"eor/portal", 0},     {"eor/\xC3\xA9", 0},  // bytes compare unsigned
  };
  EXPECT_EQ(order, expected);

  EXPECT_EQ(key("eor/cell", 1), key("eor/cell", 1));
  EXPECT_NE(key("eor/cell", 1), key("eor/cell", 2));
  // Equal keys must hash equally so they can serve as hash-map keys.
  EXPECT_EQ(ResourceKeyHash{}(key("eor/cell", 1)), ResourceKeyHash{}(key("eor/cell", 1)));
}

}  // namespace
}  // namespace mosaicor
