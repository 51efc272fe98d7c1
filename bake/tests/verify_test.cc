// The boot pack gate: --verify-boot-reachability through the built binary,
// over worlds baked with parts of the spawn landblock's visual chain left
// out, and verify_boot_pack on packs that cannot be opened.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/quote.h"
#include "common/testing/fault_injection.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/archive/qma_reader.h"
#include "dat/testing/qma_fixtures.h"
#include "dat/record_encoders.h"
#include "dat/testing/world_files.h"
#include "bake/boot_verify.h"

namespace mosaicor {
namespace {

using namespace spawn_world;

// The first line of standard output of every bake; after_done_line checks that the output begins
// with it.
constexpr char kStartLine[] = "mosaicor: starting (manifest v2)...\n";

// The spawn world with its one gap filled: every model the boot landblock
// places is in the bundle, so its boot pack is complete.
std::vector<Entry> complete_world() {
  std::vector<Entry> entries = spawn_world::entries();
  // The model the spawn world lacks, encoded as a GfxObj whose one surface is kSurfShared, so the
  // boot landblock's chain has no gap before any case removes something.
  entries.push_back({std::string(kPortalLabel), kMissingModel,
                     encode_gfx_obj(std::vector<uint32_t>{kSurfShared})});
  return entries;
}

// Drops every entry whose file id is in `dids`, whatever its label; an empty list leaves the world
// unchanged, as in the complete case.
void remove_dids(std::vector<Entry>& entries, const std::vector<uint32_t>& dids) {
  std::erase_if(entries, [&](const Entry& e) {
    return std::find(dids.begin(), dids.end(), e.file_id) != dids.end();
  });
}

class VerifyTest : public ::testing::Test {
 protected:
  std::string out() const { return tmp_.file("out"); }

  // Bakes `entries` from an archive input with the given extra arguments.
  ProcessResult bake(const std::vector<Entry>& entries, std::vector<std::string> extra,
                     const RunOptions& options = {}) {
    // The same input and output paths are reused on each call, so each case in a loop rewrites the
    // archive and bakes again into the same directory.
    const std::string input = tmp_.file("world.qma");
    write_world_qma(input, entries);
    std::vector<std::string> args = {"--input", input, "--output", out()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mosaicor(args, options);
  }

  // Standard output from the report on, after checking the two lines of the
  // bake before it.
  static std::string after_done_line(const std::string& out) {
    // Offsets just past the first and second newlines: the start line, then the done line, and the
    // report begins on the third line.
    const size_t done = out.find('\n') + 1;
    const size_t report = out.find('\n', done) + 1;
    EXPECT_EQ(out.substr(0, done), kStartLine);
    EXPECT_TRUE(out.substr(done).starts_with("mosaicor: done \u2014 manifest v2, ")) << out;
    return out.substr(report);
  }

  TempDir tmp_;
};

TEST_F(VerifyTest, GateJudgesTheBootLandblocksVisualChain) {
  struct Case {
    const char* name;
    std::vector<uint32_t> left_out;
    const char* landblock;
    int status;
    std::string out;  // from the report on
    std::string err;
  };
  // Each count adds up from the lists: the complete world reaches 16 DIDs. Leaving out the texture
  // reports it missing and also drops 0x04000002 from reachable, so 14 + 1. Passing cases print
  // the verdict on standard output with status 0, and failing ones print it on standard error with
  // status 3. The second case passes 0x1A9B4, which the report prints as given while the info
  // reached is 0xA9B4FFFE.
  const Case cases[] = {
      {"complete", {}, "0xA9B4", 0,
       "boot-reachability: landblock=0xA9B4 fully_packable=true reachable=16 missing=0\n"
       "  reachable (16): 0x01000001 0x01000002 0x01000003 0x01000050 0x02000001 0x02000002 "
       "0x03000001 0x04000001 0x04000002 0x05000001 0x05000002 0x06000001 0x08000001 0x08000002 "
       "0x08000003 0xA9B4FFFE\n"
       "  missing: (none)\n"
       "mosaicor: boot landblock 0xA9B4 is fully packable (visual chain) \u2705\n",
       ""},
      {"palette, landblock beyond 16 bits", {kPaletteSurf}, "0x1A9B4", 3,
       "boot-reachability: landblock=0x1A9B4 fully_packable=false reachable=15 missing=1\n"
       "  reachable (15): 0x01000001 0x01000002 0x01000003 0x01000050 0x02000001 0x02000002 "
       "0x03000001 0x04000002 0x05000001 0x05000002 0x06000001 0x08000001 0x08000002 "
       "0x08000003 0xA9B4FFFE\n"
       "  missing (1): 0x04000001\n",
       "mosaicor: boot landblock 0x1A9B4 is NOT fully packable (1 dangling DID(s)) \u2014 boot "
       "pack gate FAILED\n"},
      // Its default palette is reached only through it.
      {"texture", {kTexShared}, "0xA9B4", 3,
       "boot-reachability: landblock=0xA9B4 fully_packable=false reachable=14 missing=1\n"
       "  reachable (14): 0x01000001 0x01000002 0x01000003 0x01000050 0x02000001 0x02000002 "
       "0x03000001 0x04000001 0x05000001 0x05000002 0x08000001 0x08000002 0x08000003 "
       "0xA9B4FFFE\n"
       "  missing (1): 0x06000001\n",
       "mosaicor: boot landblock 0xA9B4 is NOT fully packable (1 dangling DID(s)) \u2014 boot "
       "pack gate FAILED\n"},
      // The Setup's part; its colour surface is reached only through it.
      {"model and palette", {kGfxD, kPaletteTex}, "0xA9B4", 3,
       "boot-reachability: landblock=0xA9B4 fully_packable=false reachable=13 missing=2\n"
       "  reachable (13): 0x01000001 0x01000002 0x01000050 0x02000001 0x02000002 0x03000001 "
       "0x04000001 0x05000001 0x05000002 0x06000001 0x08000001 0x08000002 0xA9B4FFFE\n"
       "  missing (2): 0x01000003 0x04000002\n",
       "mosaicor: boot landblock 0xA9B4 is NOT fully packable (2 dangling DID(s)) \u2014 boot "
       "pack gate FAILED\n"},
      {"landblock info", {kInfo}, "0xA9B4", 3,
       "boot-reachability: landblock=0xA9B4 fully_packable=false reachable=0 missing=1\n"
       "  reachable: (none)\n"
       "  missing (1): 0xA9B4FFFE\n",
       "mosaicor: boot landblock 0xA9B4 is NOT fully packable (1 dangling DID(s)) \u2014 boot "
       "pack gate FAILED\n"},
  };
  // Each case starts again from the complete world, so only its own left_out DIDs are absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> world = complete_world();
    remove_dids(world, c.left_out);
    const ProcessResult r =
        bake(world, {"--boot-landblock", c.landblock, "--verify-boot-reachability"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(after_done_line(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(VerifyTest, UndecodableSetupIsMissingAndItsPartsAreNotVisited) {
  std::vector<Entry> world = complete_world();
  for (Entry& e : world) {
    // Two bytes that cannot decode as a Setup; the entry stays in the world, so it is still baked
    // but reported as missing.
    if (e.file_id == kSetupA) e.bytes = {'x', 'x'};
  }
  // A neighbour places the Setup's part, so that it is in the pack.
  constexpr uint32_t kNeighbourInfo = 0xAAB4FFFE;
  LandblockInfo neighbour{};
  neighbour.id = kNeighbourInfo;
  neighbour.objects.push_back(Stab{kSetupB, Frame{}});
  world.push_back({std::string(kCellLabel), kNeighbourInfo, encode_landblock_info(neighbour)});

  // Without --boot-landblock the report still names 0xA9B4, and the Setup's part 0x01000003 is
  // absent from reachable because the gate does not descend into a Setup it cannot decode.
  const ProcessResult r = bake(world, {"--verify-boot-reachability"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(after_done_line(r.out),
            "boot-reachability: landblock=0xA9B4 fully_packable=false reachable=12 missing=1\n"
            "  reachable (12): 0x01000001 0x01000002 0x01000050 0x03000001 0x04000001 0x04000002 "
            "0x05000001 0x05000002 0x06000001 0x08000001 0x08000002 0xA9B4FFFE\n"
            "  missing (1): 0x02000001\n");
  // The gate's verdict does not remove anything from the pack: the undecodable Setup, the
  // neighbour's Setup and the model are all present in boot.qma.
  auto pack = QmaReader::open(out() + "/boot.qma");
  ASSERT_TRUE(pack.has_value());
  for (uint32_t did : {kSetupA, kSetupB, kGfxD}) {
    EXPECT_TRUE(pack->get_file_in_namespace(kPortalLabel, did).has_value()) << std::hex << did;
  }
}

TEST_F(VerifyTest, PackIsReReadOnlyWithTheFlag) {
  // The third open of boot.qma is the verification's: the writer creates the
  // file and reads it back for its digest first.
  const RunOptions third_open_fails = failing("openat", "boot.qma", 3);
  const std::vector<Entry> world = complete_world();

  // Without the flag there is no third open, so the injected failure never fires: status 0,
  // nothing on standard error, and no report.
  ProcessResult r = bake(world, {}, third_open_fails);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(after_done_line(r.out), "");

  // With the flag the verification's open is the third one and fails. The bake exits 1 with a
  // DatOpen error on the pack's quoted path, and no report is printed.
  r = bake(world, {"--verify-boot-reachability"}, third_open_fails);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_done_line(r.out), "");
  EXPECT_TRUE(r.err.starts_with("Error: DatOpen(" + quoted_form(out() + "/boot.qma") + ", "))
      << r.err;
}

TEST(VerifyBootPackTest, PackThatCannotBeOpenedIsDatOpen) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.qma");
  const std::string_view text = "not an archive";
  write_file(garbage, text);
  // Three ways to fail opening: a missing file, a file that is not an archive, and a directory.
  // Each one gives kDatOpen with the path as passed and the same message QmaReader::open reports.
  for (const std::string& path : {dir.file("absent.qma"), garbage, dir.path().string()}) {
    SCOPED_TRACE(path);
    auto verified = verify_boot_pack(path, kLandblock);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().kind(), ToolError::Kind::kDatOpen);
    EXPECT_EQ(verified.error().path(), path);
    EXPECT_EQ(verified.error().message(), QmaReader::open(path).error().to_string());
  }
}

}  // namespace
}  // namespace mosaicor
