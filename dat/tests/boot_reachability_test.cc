/*
 * Checks that walking a boot pack from a landblock sorts every DID the walk meets into reachable
 * or missing, and that the report text lists both sets. Each case starts from the spawn world
 * entries, drops some DIDs and lays replacement entries over the rest. The result is written into
 * a pack file through the stream writer. Pack keeps that file in its own temporary directory and
 * opens a fresh reader for each walk, so one pack can be walked from several landblocks. The
 * report tests feed walk results to format_report and format_did_list and compare whole strings.
 */
#include "dat/boot_reachability.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "dat/archive/qma_writer.h"
#include "dat/testing/qma_fixtures.h"
#include "dat/record_encoders.h"
#include "dat/testing/spawn_world.h"

namespace mosaicor {
namespace {

using namespace spawn_world;
using Dids = std::set<uint32_t>;

// What the boot landblock's chain reaches in the whole spawn world, which
// lacks only kMissingModel.
const Dids kSpawnReachable = {kInfo,         kSetupA,      kGfxB,      kSurfTextured, kPaletteSurf,
                              kSurfTex1,     kTexShared,   kPaletteTex, kSurfShared,  kSurfTex2,
                              kSetupB,       kGfxD,        kSurfColor, kOddModel,     kGfxC};

// Encodes a landblock info record with id `info_did` that places each of `objects` and `buildings`
// at a default frame; laid over kInfo, it changes what the walk starts from.
Bytes placing(uint32_t info_did, const std::vector<uint32_t>& objects,
              const std::vector<uint32_t>& buildings = {}) {
  LandblockInfo info{};
  info.id = info_did;
  for (uint32_t id : objects) info.objects.push_back(Stab{id, Frame{}});
  for (uint32_t id : buildings) info.buildings.push_back(BuildInfo{id, Frame{}, 0, {}});
  return encode_landblock_info(info);
}

// A Surface whose texture refs name `surface_texture` and `palette`; the cases below rely on the
// walk reaching both DIDs through it.
Bytes textured_surface(uint32_t surface_texture, uint32_t palette) {
  Surface s{};
  s.surface_type = 0x2;
  s.texture_refs = TextureRefs{surface_texture, palette};
  return encode_surface(s);
}

Bytes gfx_obj(std::vector<uint32_t> surfaces) { return encode_gfx_obj(surfaces); }

// Two bytes the cases use wherever a record must fail to decode.
const Bytes kUndecodable = {'x', 'x'};

// A boot pack written by the stream writer, with `entries` in it.
class Pack {
 public:
  // Every step is checked with EXPECT, so a failed write is reported but construction still
  // returns, and the walk then fails when it opens the pack.
  explicit Pack(const std::vector<Entry>& entries) {
    auto writer = QmaStreamWriter::create(path());
    EXPECT_TRUE(writer.has_value());
    for (const Entry& e : entries) EXPECT_TRUE(writer->add(e.label, e.file_id, 0, e.bytes));
    // finish takes the writer as an rvalue, so the writer is not touched afterwards; the pack is
    // only read after finish has run.
    EXPECT_TRUE(std::move(*writer).finish());
  }

  // Opens a new reader on each call, so the three walks in ReportsOfSpawnWorldWalks share one
  // written pack.
  BootReachability walk(uint32_t landblock) const {
    auto reader = QmaReader::open(path());
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return walk_boot_pack(*reader, landblock);
  }

 private:
  // The constructor and walk both go through this one name, so they meet the same file.
  std::string path() const { return dir_.file("boot.qma"); }
  TempDir dir_;
};

// The spawn world less the `left_out` DIDs, with `replaced` laid over it.
std::vector<Entry> spawn_world_with(const std::vector<uint32_t>& left_out,
                                    std::vector<Entry> replaced) {
  // Keyed by label and DID, so a replaced entry takes the place of the entry with the same label
  // and DID, and the output comes out sorted by label, then DID.
  std::map<std::pair<std::string, uint32_t>, Bytes> by_key;
  for (Entry& e : entries()) by_key[{e.label, e.file_id}] = std::move(e.bytes);
  // A left-out DID is dropped under every label; replacements are laid over afterwards, so a DID
  // both left out and replaced ends up with its replacement bytes.
  for (uint32_t did : left_out) std::erase_if(by_key, [did](auto& kv) { return kv.first.second == did; });
  for (Entry& e : replaced) by_key[{e.label, e.file_id}] = std::move(e.bytes);
  std::vector<Entry> out;
  for (auto& [key, bytes] : by_key) out.push_back({key.first, key.second, std::move(bytes)});
  return out;
}

Entry portal(uint32_t did, Bytes bytes) { return {std::string(kPortalLabel), did, std::move(bytes)}; }
Entry cell(uint32_t did, Bytes bytes) { return {std::string(kCellLabel), did, std::move(bytes)}; }

TEST(WalkBootPackTest, RecordsEachDidByWhatTheWalkFound) {
  // These DIDs enter the pack only through the replaced entries of the last two cases.
  constexpr uint32_t kG1 = 0x01000101, kG2 = 0x01000102, kBadSurface = 0x08000101,
                     kSurfaceWithBadPalette = 0x08000102, kPaletteLikeModel = 0x01000103;
  struct Case {
    const char* name;
    std::vector<uint32_t> left_out;
    std::vector<Entry> replaced;
    uint32_t landblock;
    Dids reachable;
    Dids missing;
  };
  // The info DID is the landblock's low 16 bits followed by FFFE. So 0x1A9B4 walks the same chain
  // as 0xA9B4, from 0xA9B4FFFE. 0xAAAA looks for 0xAAAAFFFE, which is absent and becomes the only
  // missing DID.
  const Case cases[] = {
      {"spawn landblock", {}, {}, kLandblock, kSpawnReachable, {kMissingModel}},
      {"landblock above 16 bits", {}, {}, 0x1A9B4, kSpawnReachable, {kMissingModel}},
      // The sixth Setup of the chain is in the pack but at depth 5.
      {"setups six deep",
       {}, {}, 0xA8B4,
       {kDeepInfo, kDeepChain[0], kDeepChain[1], kDeepChain[2], kDeepChain[3], kDeepChain[4],
        kSelfSetup},
       {}},
      {"landblock info undecodable", {}, {}, 0xA9B5, {}, {kBrokenInfo}},
      {"landblock info absent", {}, {}, 0xAAAA, {}, {0xAAAAFFFE}},
      {"surface palette absent", {kPaletteSurf}, {}, kLandblock,
       [] {
         // Leaving out kPaletteSurf moves it from reachable to missing and leaves the rest of the
         // chain as it was.
         Dids d = kSpawnReachable;
         d.erase(kPaletteSurf);
         return d;
       }(),
       {kMissingModel, kPaletteSurf}},
      // Reached at depth 4 first, placed directly later: not read again, so
      // its part stays unvisited.
      {"model reached twice",
       {}, {cell(kInfo, placing(kInfo, {kDeepChain[0]}, {kDeepChain[4]}))}, kLandblock,
       {kInfo, kDeepChain[0], kDeepChain[1], kDeepChain[2], kDeepChain[3], kDeepChain[4]},
       {}},
      // Missing as a Surface, then named as a palette: it stays missing.
      {"undecodable surface met again as a palette",
       {},
       {cell(kInfo, placing(kInfo, {kG1, kG2})), portal(kG1, gfx_obj({kBadSurface})),
        portal(kG2, gfx_obj({kSurfaceWithBadPalette})), portal(kBadSurface, kUndecodable),
        portal(kSurfaceWithBadPalette, textured_surface(kSurfTex2, kBadSurface))},
       kLandblock,
       {kInfo, kG1, kG2, kSurfaceWithBadPalette, kSurfTex2, kTexShared, kPaletteTex},
       {kBadSurface}},
      // Fetched as a palette (never decoded), then placed as a GfxObj whose
      // bytes would not decode: it is not read again.
      {"palette met again as a model",
       {},
       {cell(kInfo, placing(kInfo, {kG1, kPaletteLikeModel})),
        portal(kG1, gfx_obj({kSurfaceWithBadPalette})),
        portal(kSurfaceWithBadPalette, textured_surface(kSurfTex2, kPaletteLikeModel)),
        portal(kPaletteLikeModel, kUndecodable)},
       kLandblock,
       {kInfo, kG1, kSurfaceWithBadPalette, kPaletteLikeModel, kSurfTex2, kTexShared,
        kPaletteTex},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pack per case keeps one case's left-out and replaced entries out of the next.
    const Pack pack(spawn_world_with(c.left_out, c.replaced));
    const BootReachability result = pack.walk(c.landblock);
    EXPECT_EQ(result.reachable, c.reachable);
    EXPECT_EQ(result.missing, c.missing);
    // In every case fully_packable must equal whether the missing set is empty.
    EXPECT_EQ(result.fully_packable, c.missing.empty());
  }
}

// Landblocks print in uppercase hex with at least four digits, as 0x0012 shows, and DIDs with
// eight. Lists come out ascending, and an empty list reads "(none)" with no count.
TEST(FormatReportTest, ReportsOfSpawnWorldWalks) {
  const Pack pack(entries());
  EXPECT_EQ(format_report(pack.walk(0x1A9B4), 0x1A9B4),
            "boot-reachability: landblock=0x1A9B4 fully_packable=false reachable=15 missing=1\n"
            "  reachable (15): 0x01000001 0x01000002 0x01000003 0x02000001 0x02000002 0x03000001 "
            "0x04000001 0x04000002 0x05000001 0x05000002 0x06000001 0x08000001 0x08000002 "
            "0x08000003 0xA9B4FFFE\n"
            "  missing (1): 0x01000050\n");
  EXPECT_EQ(format_report(pack.walk(0xA8B4), 0xA8B4),
            "boot-reachability: landblock=0xA8B4 fully_packable=true reachable=7 missing=0\n"
            "  reachable (7): 0x02000010 0x02000011 0x02000012 0x02000013 0x02000014 0x02000020 "
            "0xA8B4FFFE\n"
            "  missing: (none)\n");
  EXPECT_EQ(format_report(pack.walk(0x0012), 0x0012),
            "boot-reachability: landblock=0x0012 fully_packable=false reachable=0 missing=1\n"
            "  reachable: (none)\n"
            "  missing (1): 0x0012FFFE\n");
}

TEST(FormatReportTest, DidListsStopAtThirtyTwo) {
  // A landblock placing `count` - 1 models of a kind the walk does not
  // decode, all in the pack: `count` reachable DIDs.
  for (uint32_t count : {32u, 33u, 40u}) {
    SCOPED_TRACE(count);
    std::vector<uint32_t> models;
    for (uint32_t i = 0; i + 1 < count; ++i) models.push_back(0x03000000 + i);
    std::vector<Entry> pack_entries = {cell(kInfo, placing(kInfo, models))};
    // Empty bytes suffice: these DIDs count as reachable because they are in the pack, not because
    // they decode.
    for (uint32_t did : models) pack_entries.push_back(portal(did, {}));
    const BootReachability result = Pack(pack_entries).walk(kLandblock);
    ASSERT_EQ(result.reachable.size(), count);

    std::string listed;
    // The listed DIDs are the smallest models, which sort before the info DID 0xA9B4FFFE.
    for (uint32_t i = 0; i < std::min<uint32_t>(count - 1, 32); ++i) {
      listed += fmt::format(" 0x{:08X}", 0x03000000 + i);
    }
    // For 32 there are 31 models plus the info DID, the largest, so all 32 are listed. For 33 the
    // 32 models fill the list and the info DID falls into "(+1 more)". For 40, 32 of the 39 models
    // show and 8 more are counted.
    const std::string expected =
        count == 32 ? "  reachable (32):" + listed + " 0xA9B4FFFE\n"
                    : fmt::format("  reachable ({}):{} \u2026 (+{} more)\n", count, listed,
                                  count - 32);
    EXPECT_EQ(format_did_list("reachable", result.reachable), expected);
  }
}

TEST(FormatReportTest, DidListForms) {
  // Values are zero-padded to eight uppercase hex digits, from 0x00000001 up to 0xFFFFFFFF.
  EXPECT_EQ(format_did_list("missing", {}), "  missing: (none)\n");
  EXPECT_EQ(format_did_list("missing", {0x1, 0xFFFFFFFF}),
            "  missing (2): 0x00000001 0xFFFFFFFF\n");
}

}  // namespace
}  // namespace mosaicor
