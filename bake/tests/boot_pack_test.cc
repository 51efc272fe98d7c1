/*
 * Tests write_boot_pack on the spawn world's bundle. Each test builds an AssetBundle, writes the
 * boot pack into a fresh output tree and publishes a manifest the way a bake does, then reads
 * boot.qma back with QmaReader. packed_keys checks each record's type id and bytes against the
 * bundle and returns the keys in index order. expect_describes_file checks the returned BootPack's
 * url, size and SHA-256 against the file on disk. One test checks exactly which keys the pack
 * holds; the other checks the pack left when none of the kept keys are present.
 */
#include "bake/boot_pack.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_macros.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "dat/archive/qma_reader.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/digest.h"
#include "manifest/shard_key.h"
#include "common/bytes.h"

namespace mosaicor {
namespace {

using namespace spawn_world;

// Keys in the retail namespaces by their known labels; core builds a namespace from its label, as
// an archive input would.
ResourceKey portal(uint32_t id) { return ResourceKey{known_namespace(kPortalLabel), id}; }
ResourceKey cell(uint32_t id) { return ResourceKey{known_namespace(kCellLabel), id}; }
ResourceKey core(uint32_t id) {
  return ResourceKey{*ResourceNamespace::create("quillmarsh/core"), id};
}

// The boot pack's records in index order, each checked to carry type id 0 and
// the bytes the bundle holds under its key.
std::vector<ResourceKey> packed_keys(const std::string& path, const AssetBundle& bundle) {
  std::vector<ResourceKey> keys;
  auto reader = QmaReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  if (!reader) return keys;
  for (uint32_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->read_entry_at(i);
    EXPECT_TRUE(entry.has_value()) << entry.error().to_string();
    if (!entry) break;
    // Each record's key is rebuilt from its namespace and file id, and its bytes are looked up by
    // that key. bundle.entries.at throws if the pack holds a key the bundle lacks.
    const ResourceKey key{*entry->namespace_id(), entry->file_id};
    keys.push_back(key);
    EXPECT_EQ(entry->type_id, 0u);
    auto bytes = reader->get_file_in_namespace(key.label(), key.file_id);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().to_string();
    if (bytes) {
      EXPECT_EQ(*bytes, bundle.entries.at(key)) << format_shard_key(key.label(), key.file_id);
    }
  }
  return keys;
}

// Writes the boot pack into `dir` and publishes it, as a bake does.
ToolResult<BootPack> write_and_publish(const AssetBundle& bundle, const TempDir& dir) {
  // Any failure to open the tree, write the pack or publish is returned as the error.
  MOSAICOR_ASSIGN_OR_RETURN(OutputTree tree, OutputTree::open(dir.path().string(), std::nullopt));
  MOSAICOR_ASSIGN_OR_RETURN(BootPack pack, write_boot_pack(bundle, kLandblock, tree));
  // A placeholder manifest "{}" completes the publish, after which boot.qma is read from the
  // directory root.
  MOSAICOR_RETURN_IF_ERROR(tree.publish_manifest("{}"));
  return pack;
}

void expect_describes_file(const BootPack& pack, const std::string& path) {
  const std::string file = read_file(path);
  EXPECT_EQ(pack.url, "boot.qma");
  EXPECT_EQ(pack.size, file.size());
  EXPECT_EQ(pack.sha256, sha256_hex(as_bytes(file)));
}

TEST(BootPackTest, PacksExactlyTheKeptBundleEntriesInKeyOrder) {
  TempDir tmp;
  AssetBundle bundle = spawn_world::bundle();
  // A namespace from an archive input, at ids the keep set holds elsewhere:
  // the walks name only the retail namespaces, so none of it is packed.
  for (uint32_t id : {kInfo, kSetupA, kSeedPresent}) {
    // insert_or_assign puts core entries at ids the keep set holds in the retail namespaces.
    bundle.entries.insert_or_assign(core(id), Bytes{1, 2, 3});
  }

  auto pack = write_and_publish(bundle, tmp);
  ASSERT_TRUE(pack.has_value()) << pack.error().render();

  // The keep set less what the bundle lacks (kMissingModel, the other seeds,
  // absent neighbours), in bundle order: eor/cell before eor/portal.
  std::vector<ResourceKey> expected = {
      cell(kDeepInfo),     cell(kInfo),          cell(kLandRecord),   cell(kBrokenInfo),
      portal(kSetupA),     portal(kSetupB),      portal(kGfxB),       portal(kGfxC),
      portal(kGfxD),       portal(kOddModel),    portal(kSurfTex1),   portal(kSurfTex2),
      portal(kTexShared),  portal(kPaletteSurf), portal(kPaletteTex), portal(kSurfTextured),
      portal(kSurfShared), portal(kSurfColor),   portal(kSelfSetup),  portal(kSeedPresent),
  };
  for (size_t i = 0; i < 5; ++i) expected.push_back(portal(kDeepChain[i]));
  // The pack lists covers in key order, so the expected keys are sorted.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> covers;
  for (const ResourceKey& key : expected) {
    covers.push_back(format_shard_key(key.label(), key.file_id));
  }

  EXPECT_EQ(pack->covers, covers);
  // A cover is the label, a colon, then 0x and eight uppercase hex digits.
  EXPECT_EQ(pack->covers.front(), "eor/cell:0xA8B4FFFE");
  const std::string path = tmp.file("boot.qma");
  EXPECT_EQ(packed_keys(path, bundle), expected);
  expect_describes_file(*pack, path);
}

TEST(BootPackTest, BundleWithoutKeptKeysGivesAnEmptyBootPack) {
  TempDir tmp;
  AssetBundle bundle;
  for (const Entry& e : spawn_world::entries()) {
    // Keeps only two spawn-world entries that no walk names, plus a core entry at a kept id.
    if (e.file_id == kUnrelated || e.file_id == kLocalString) {
      bundle.entries.insert_or_assign(ResourceKey{known_namespace(e.label), e.file_id}, e.bytes);
    }
  }
  bundle.entries.insert_or_assign(core(kInfo), Bytes{1});

  auto pack = write_and_publish(bundle, tmp);
  ASSERT_TRUE(pack.has_value()) << pack.error().render();
  EXPECT_TRUE(pack->covers.empty());
  const std::string path = tmp.file("boot.qma");
  EXPECT_TRUE(packed_keys(path, bundle).empty());
  expect_describes_file(*pack, path);
  // The fixed size of a pack with no records.
  EXPECT_EQ(pack->size, 28u) << "header and an empty namespace block";
}

}  // namespace
}  // namespace mosaicor
