// The sample-world generator, run as a program: its output is a function of
// scale and seed alone, and mosaicor bakes it into a complete boot pack.
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/dat_database.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

// Every file written by `generate` with `--qma`; the bundle is last.
constexpr std::array<const char*, 4> kWorldFiles = {"client_portal.dat", "client_cell_1.dat",
                                                    "client_local_English.dat", "bundle.qma"};

// Bake output line expected when the spawn landblock's whole visual chain can be packed.
constexpr char kFullyPackable[] =
    "mosaicor: boot landblock 0xA9B4 is fully packable (visual chain) \u2705\n";

// Runs the generator binary at tiny scale with the bundle archive enabled, so all four files in
// `kWorldFiles` appear.
ProcessResult generate(const std::string& dir, const std::string& seed) {
  return run_process(MOSAICOR_SAMPLE_BIN, {dir, "--scale", "tiny", "--seed", seed, "--qma"});
}

// Every record of the world's three containers, by container and DID.
std::map<std::pair<std::string, uint32_t>, Bytes> world_records(const std::string& dir) {
  // Keyed by container name and id, so equal ids in different containers stay apart and two worlds
  // compare record by record.
  std::map<std::pair<std::string, uint32_t>, Bytes> records;
  for (const char* name : {"client_portal.dat", "client_cell_1.dat", "client_local_English.dat"}) {
    auto dat = DatDatabase::open(dir + "/" + name);
    // A container that does not open is reported, and reading continues with the next one, so one
    // failure does not hide the others.
    if (!dat) {
      ADD_FAILURE() << name << ": " << dat.error().to_string();
      continue;
    }
    // Reads every listed id back through `get_file`, which also checks that each record decodes.
    for (const auto& [id, entry] : dat->files()) {
      auto bytes = dat->get_file(id);
      EXPECT_TRUE(bytes.has_value()) << name << " " << id;
      if (bytes) records[{name, id}] = std::move(*bytes);
    }
  }
  return records;
}

// Each test writes its worlds under its own temporary directory; `world` names a path inside it.
class SampleWorldTest : public ::testing::Test {
 protected:
  std::string world(const std::string& name) const { return tmp_.file(name); }

  TempDir tmp_;
};

// Seeds "a" and "b" are both 7 and must match byte for byte; "c" uses 8 and must differ in every
// file, bundle included.
TEST_F(SampleWorldTest, SameSeedGivesTheSameBytesAndAnotherSeedOtherBytes) {
  const std::pair<const char*, const char*> kRuns[] = {{"a", "7"}, {"b", "7"}, {"c", "8"}};
  for (const auto& [dir, seed] : kRuns) {
    const ProcessResult r = generate(world(dir), seed);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint64_t tiny_bytes = 0;
  for (const char* name : kWorldFiles) {
    const std::string a = read_file(world("a") + "/" + name);
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, read_file(world("b") + "/" + name)) << name;
    EXPECT_NE(a, read_file(world("c") + "/" + name)) << name;
    tiny_bytes += a.size();
  }
  // The tiny world is for tests: it must stay cheap to make and bake.
  EXPECT_LT(tiny_bytes, 2u * 1024 * 1024);
}

// "first" passes no revision flag and must equal "r0", so the default is revision 0; "r1again"
// checks that a revision is reproducible.
TEST_F(SampleWorldTest, ARevisionChangesAboutOnePercentOfTheRecordsAndStillBakes) {
  const std::pair<const char*, std::vector<std::string>> kRuns[] = {
      {"first", {}},
      {"r0", {"--revision", "0"}},
      {"r1", {"--revision", "1"}},
      {"r1again", {"--revision", "1"}},
      {"r2", {"--revision", "2"}}};
  for (const auto& [dir, flags] : kRuns) {
    std::vector<std::string> args = {world(dir), "--scale", "small", "--seed", "5", "--qma"};
    args.insert(args.end(), flags.begin(), flags.end());
    const ProcessResult r = run_process(MOSAICOR_SAMPLE_BIN, args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const char* name : kWorldFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(world("first") + "/" + name), read_file(world("r0") + "/" + name));
    EXPECT_EQ(read_file(world("r1") + "/" + name), read_file(world("r1again") + "/" + name));
    // Every file must change at revision 1, the bundle included.
    EXPECT_NE(read_file(world("r0") + "/" + name), read_file(world("r1") + "/" + name));
  }

  // Records edited, removed and added between two revisions, against all.
  auto changed_share = [](const auto& before, const auto& after) {
    // Removed and edited records are found by walking `before`, added ones by walking `after`; for
    // 1000 revisable records, 6 edits, 2 removals and 2 additions give 10 / 1000 = 0.01.
    size_t changed = 0;
    for (const auto& [key, bytes] : before) {
      const auto found = after.find(key);
      if (found == after.end() || found->second != bytes) ++changed;
    }
    for (const auto& [key, bytes] : after) changed += before.contains(key) ? 0 : 1;
    return static_cast<double>(changed) / static_cast<double>(before.size());
  };
  const auto r0 = world_records(world("r0"));
  const auto r1 = world_records(world("r1"));
  const auto r2 = world_records(world("r2"));
  // At least 5000 records, so each per-mille share is well above its one-record floor and the
  // share reflects the rates.
  ASSERT_GT(r0.size(), 5000u);
  for (const double share : {changed_share(r0, r1), changed_share(r1, r2)}) {
    EXPECT_GT(share, 0.003);
    EXPECT_LT(share, 0.02);
  }

  // Every kind of change on a world small enough to bake quickly.
  const ProcessResult made = run_process(
      MOSAICOR_SAMPLE_BIN, {world("t2"), "--scale", "tiny", "--seed", "5", "--qma", "--revision", "2"});
  // Tiny scale at revision 2 applies two steps, and each kind of change happens at least once per
  // step, so the bake sees edited, removed and added records.
  ASSERT_EQ(made.status, 0) << made.err;
  // Baking must still succeed and keep the spawn fully packable after revision.
  const ProcessResult baked = run_mosaicor(
      {"--eor-portal", world("t2/client_portal.dat"), "--eor-cell", world("t2/client_cell_1.dat"),
       "--eor-local", world("t2/client_local_English.dat"), "--input", world("t2/bundle.qma"),
       "--output", world("out"), "--manifest-version", "2", "--verify-boot-reachability"});
  ASSERT_EQ(baked.status, 0) << baked.out << baked.err;
  EXPECT_NE(baked.out.find(kFullyPackable), std::string::npos) << baked.out;
}

// Bakes one world four ways: manifest schema 1 or 2, each with and without the bundle as input.
TEST_F(SampleWorldTest, MosaicorBakesItWithAFullyPackableSpawn) {
  const ProcessResult made = generate(world("w"), "11");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> dats = {"--eor-portal", world("w/client_portal.dat"),
                                         "--eor-cell",   world("w/client_cell_1.dat"),
                                         "--eor-local",  world("w/client_local_English.dat")};

  struct Case {
    const char* schema;
    bool with_bundle;
  };
  for (const Case c : {Case{"1", false}, Case{"2", false}, Case{"1", true}, Case{"2", true}}) {
    SCOPED_TRACE(testing::Message()
                 << "schema " << c.schema << (c.with_bundle ? " with bundle" : ""));
    // Each case gets its own output directory, such as "out2q" for schema 2 with the bundle.
    const std::string out = world(std::string("out") + c.schema + (c.with_bundle ? "q" : ""));
    std::vector<std::string> args = dats;
    if (c.with_bundle) args.insert(args.end(), {"--input", world("w/bundle.qma")});
    args.insert(args.end(),
                {"--output", out, "--manifest-version", c.schema, "--verify-boot-reachability"});
    const ProcessResult r = run_mosaicor(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kFullyPackable), std::string::npos) << r.out;
    // The spawn landblock places a real visual chain, not a token object.
    const size_t at = r.out.find("reachable=");
    ASSERT_NE(at, std::string::npos);
    // Skips the 10 characters of "reachable=" and parses the number that follows, which must be at
    // least 20 records.
    EXPECT_GE(std::stoul(r.out.substr(at + 10)), 20u) << r.out;

    const std::string manifest = read_file(out + "/manifest.json");
    // The bundle's entry appears in the manifest exactly when the bundle was given as input.
    EXPECT_EQ(manifest.find("quillmarsh/core") != std::string::npos, c.with_bundle);
  }
}

}  // namespace
}  // namespace mosaicor
