/*
 * Tests BundleEntriesBuilder and BundleEntries. Bytes go in through allocate and add, finish turns
 * them into a map that iterates in key order, and overlay merges one map into another. listing
 * renders entries as "label:id" and contents strings, so order and values are compared in one
 * step.
 */
#include "dat/asset_bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mosaicor {
namespace {

ResourceKey key(std::string_view label, uint32_t id) {
  // The result of create is dereferenced without a check, so every label passed here must be
  // valid.
  return ResourceKey{*ResourceNamespace::create(label), id};
}

// The entries as (label:id, bytes) pairs, in iteration order.
std::vector<std::pair<std::string, std::string>> listing(const BundleEntries& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, bytes] : entries) {
    out.emplace_back(std::string(k.label()) + ":" + std::to_string(k.file_id),
                     std::string(bytes.begin(), bytes.end()));
  }
  return out;
}

// Fills `size` bytes from the builder with `fill`, as a reader would.
void add_filled(BundleEntriesBuilder& builder, const ResourceKey& k, size_t size, char fill) {
  // The span from allocate is filled and then handed back to add, which is the order a reader
  // uses.
  const std::span<uint8_t> out = builder.allocate(size);
  std::memset(out.data(), fill, out.size());
  builder.add(k, out);
}

TEST(BundleEntriesTest, BuilderPutsEntriesInKeyOrderAndTheLaterOfTwoEqualKeysWins) {
  std::optional<BundleEntries> entries;
  {
    BundleEntriesBuilder builder;
    builder.reserve(2, 10);
    add_filled(builder, key("eor/portal", 7), 4, 'a');
    add_filled(builder, key("eor/cell", 9), 3, 'b');
    // Beyond what was reserved: memory is added as needed, and what was
    // handed out before stays where it is.
    add_filled(builder, key("eor/portal", 2), 3 << 20, 'c');
    // The second entry for (eor/portal, 7) replaces "aaaa" with "dd".
    add_filled(builder, key("eor/portal", 7), 2, 'd');
    // Output found shorter than its room, as a decompressor's can be.
    const std::span<uint8_t> room = builder.allocate(8);
    std::memcpy(room.data(), "ef", 2);
    builder.shrink_last(2);
    builder.add(key("eor", 1), room.first(2));
    add_filled(builder, key("eor", 3), 1, 'g');
    // keep takes bytes the caller already owns, with no allocate.
    builder.add(key("eor/cell", 0), builder.keep(Bytes{'h', 'i'}));
    entries = std::move(builder).finish();
  }
  // Labels sort "eor" < "eor/cell" < "eor/portal", and ids sort within a label.
  EXPECT_EQ(listing(*entries), (std::vector<std::pair<std::string, std::string>>{
                                   {"eor:1", "ef"},
                                   {"eor:3", "g"},
                                   {"eor/cell:0", "hi"},
                                   {"eor/cell:9", "bbb"},
                                   {"eor/portal:2", std::string(3 << 20, 'c')},
                                   {"eor/portal:7", "dd"},
                               }));
  // at returns the bytes or throws std::out_of_range, and find returns end() for an absent key.
  EXPECT_EQ(entries->at(key("eor", 3)), Bytes{'g'});
  // A key that differs only in its id is another key.
  EXPECT_FALSE(entries->contains(key("eor", 2)));
  EXPECT_EQ(entries->find(key("eor/cell", 8)), entries->end());
  EXPECT_THROW(entries->at(key("eor/portal", 8)), std::out_of_range);
}

TEST(BundleEntriesTest, OverlayReplacesSharedKeysKeepsTheRestAndTakesTheMemory) {
  BundleEntries lower;
  lower.insert_or_assign(key("eor/portal", 5), Bytes{'l', '5'});
  lower.insert_or_assign(key("eor/portal", 1), Bytes{'l', '1'});
  lower.insert_or_assign(key("quillmarsh/core", 1), Bytes{'c'});
  // Assigning the same key again in lower replaces "l5" with "L5" before the overlay.
  lower.insert_or_assign(key("eor/portal", 5), Bytes{'L', '5'});
  {
    BundleEntriesBuilder builder;
    add_filled(builder, key("eor/portal", 5), 2, 'u');
    add_filled(builder, key("eor/portal", 3), 1, 'n');
    add_filled(builder, key("eor/cell", 1), 1, 'x');
    BundleEntries upper = std::move(builder).finish();
    lower.overlay(std::move(upper));
  }
  // Key 5 shows upper's "uu" winning over lower's "L5". Keys 1 and quillmarsh/core:1 come from
  // lower alone, and keys 3 and eor/cell:1 come from upper alone.
  EXPECT_EQ(listing(lower), (std::vector<std::pair<std::string, std::string>>{
                                {"eor/cell:1", "x"},
                                {"eor/portal:1", "l1"},
                                {"eor/portal:3", "n"},
                                {"eor/portal:5", "uu"},
                                {"quillmarsh/core:1", "c"},
                            }));
}

}  // namespace
}  // namespace mosaicor
