// Bakes that overlap or die, through the built binaries: one bake per output
// directory at a time, and a re-bake killed at any moment leaves a tree that
// the manifest in place describes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/quote.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ProcessResult check_tree(const fs::path& out) {
  return run_process(MOSAICOR_INSPECT_BIN, {"check", out.string()});
}

class BakeLockAndKillTest : public ::testing::Test {
 protected:
  // A sample world big enough that a bake lasts a while.
  std::vector<std::string> world_args(const std::string& seed) const {
    const fs::path dir = tmp_.path() / ("world-" + seed);
    if (!fs::exists(dir)) {
      const ProcessResult r =
          run_process(MOSAICOR_SAMPLE_BIN, {dir.string(), "--scale", "small", "--seed", seed});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return {"--eor-portal", (dir / "client_portal.dat").string(),
            "--eor-cell",   (dir / "client_cell_1.dat").string(),
            "--eor-local",  (dir / "client_local_English.dat").string(),
            "--output",     out().string()};
  }

  fs::path out() const { return tmp_.path() / "out"; }
  TempDir tmp_;
};

TEST_F(BakeLockAndKillTest, ASecondBakeIntoTheSameDirectoryIsRefusedAtOnce) {
  const std::vector<std::string> args = world_args("1");
  const std::string in_use =
      fmt::format("Error: Validation({})\n",
                  quoted_form(fmt::format("output dir {} is in use by another bake",
                                          quoted_form(out().string()))));

  // Two bakes started together: one wins the directory, the other is turned
  // away before it reads anything.
  BackgroundProcess first(MOSAICOR_BIN, args);
  BackgroundProcess second(MOSAICOR_BIN, args);
  ProcessResult results[] = {first.wait(), second.wait()};
  std::sort(std::begin(results), std::end(results),
            [](const ProcessResult& a, const ProcessResult& b) { return a.status < b.status; });
  EXPECT_EQ(results[0].status, 0) << results[0].err;
  EXPECT_EQ(results[1].status, 1);
  EXPECT_EQ(results[1].out, "mosaicor: starting (manifest v2)...\n");
  EXPECT_EQ(results[1].err, in_use);
  const ProcessResult checked = check_tree(out());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // While another holder has the lock, nothing at all is written.
  const int dir = ::open(out().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX | LOCK_NB), 0);
  fs::remove(out() / "manifest.json");
  const ProcessResult refused = run_process(MOSAICOR_BIN, args);
  ::close(dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, in_use);
  EXPECT_FALSE(fs::exists(out() / "manifest.json"));
}

TEST_F(BakeLockAndKillTest, ReBakeKilledAnywhereLeavesATreeItsManifestDescribes) {
  const std::vector<std::string> worlds[] = {world_args("1"), world_args("2")};
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[0]).status, 0);
  // How long a re-bake that changes the tree takes here, in this build.
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[1]).status, 0);
  const Clock::duration full = Clock::now() - start;

  // Kills spread over the whole run, in a scattered order, alternating
  // between the worlds so that each interrupted bake changes the tree.
  constexpr int kKills = 16;
  for (int i = 0; i < kKills; ++i) {
    const int slot = (i * 7) % kKills;
    const Clock::duration delay = full * (2 * slot + 1) / (2 * kKills);
    SCOPED_TRACE(fmt::format("kill {} after {} ms", i,
                             std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    BackgroundProcess bake(MOSAICOR_BIN, worlds[i % 2]);
    std::this_thread::sleep_for(delay);
    bake.signal(SIGKILL);
    bake.wait();
    const ProcessResult checked = check_tree(out());
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  // The next bake clears what the killed ones left.
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[0]).status, 0);
  for (const fs::directory_entry& item : fs::directory_iterator(out())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".mosaicor-tmp-")) << item.path();
  }
}

}  // namespace
}  // namespace mosaicor
