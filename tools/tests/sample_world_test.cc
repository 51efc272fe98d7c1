// The sample-world generator, run as a program: its output is a function of
// scale and seed alone, and mosaicor bakes it into a complete boot pack.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

// The four files a --qma run writes; each is compared across the runs.
constexpr std::array<const char*, 4> kWorldFiles = {"client_portal.dat", "client_cell_1.dat",
                                                    "client_local_English.dat", "bundle.qma"};

constexpr char kFullyPackable[] =
    "mosaicor: boot landblock 0xA9B4 is fully packable (visual chain) \u2705\n";

ProcessResult generate(const std::string& dir, const std::string& seed) {
  // The tiny scale keeps the world small, and --qma adds bundle.qma to the DAT files.
  return run_process(MOSAICOR_SAMPLE_BIN, {dir, "--scale", "tiny", "--seed", seed, "--qma"});
}

class SampleWorldTest : public ::testing::Test {
 protected:
  std::string world(const std::string& name) const { return tmp_.file(name); }

  TempDir tmp_;
};

TEST_F(SampleWorldTest, SameSeedGivesTheSameBytesAndAnotherSeedOtherBytes) {
  // Runs a and b share seed 7 to show the output is repeatable, and c uses 8 to show the seed
  // changes it.
  const std::pair<const char*, const char*> kRuns[] = {{"a", "7"}, {"b", "7"}, {"c", "8"}};
  for (const auto& [dir, seed] : kRuns) {
    const ProcessResult r = generate(world(dir), seed);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint64_t tiny_bytes = 0;
  for (const char* name : kWorldFiles) {
    const std::string a = read_file(world("a") + "/" + name);
    // Without this, two empty files would pass the equality check.
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_EQ(a, read_file(world("b") + "/" + name)) << name;
    EXPECT_NE(a, read_file(world("c") + "/" + name)) << name;
    tiny_bytes += a.size();
  }
  // The tiny world is for tests: it must stay cheap to make and bake.
  EXPECT_LT(tiny_bytes, 2u * 1024 * 1024);
}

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
  // Both manifest schemas, each with and without the QMA bundle as an extra input.
  for (const Case c : {Case{"1", false}, Case{"2", false}, Case{"1", true}, Case{"2", true}}) {
    SCOPED_TRACE(testing::Message()
                 << "schema " << c.schema << (c.with_bundle ? " with bundle" : ""));
    // A separate output per case, for example "out2q" for schema 2 with the bundle.
    const std::string out = world(std::string("out") + c.schema + (c.with_bundle ? "q" : ""));
    std::vector<std::string> args = dats;
    if (c.with_bundle) args.insert(args.end(), {"--input", world("w/bundle.qma")});
    args.insert(args.end(),
                {"--output", out, "--manifest-version", c.schema, "--verify-boot-reachability"});
    const ProcessResult r = run_mosaicor(args);
    // Standard output is shown too, because the expected lines are printed there.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kFullyPackable), std::string::npos) << r.out;
    // The spawn landblock places a real visual chain, not a token object.
    const size_t at = r.out.find("reachable=");
    ASSERT_NE(at, std::string::npos);
    // at + 10 skips the ten characters of "reachable=", and stoul reads the digits that follow it.
    EXPECT_GE(std::stoul(r.out.substr(at + 10)), 20u) << r.out;

    const std::string manifest = read_file(out + "/manifest.json");
    // The manifest names quillmarsh/core exactly when the bundle was given as input.
    EXPECT_EQ(manifest.find("quillmarsh/core") != std::string::npos, c.with_bundle);
  }
}

}  // namespace
}  // namespace mosaicor
