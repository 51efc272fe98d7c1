// The output-tree module on its own: the lock, what earlier runs left, the
// published files' modes, and paths longer than the system accepts whole.
#include "bake/output_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/quote.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"
#include "dat/testing/world_files.h"
#include "common/bytes.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

TEST(OutputTreeTest, OneHolderAtATimeAndWhatKilledRunsLeftIsRemoved) {
  TempDir tmp;
  const std::string path = tmp.file("out");
  // The leftovers of killed runs are names starting with .mosaicor-tmp- (a directory and a file)
  // plus .mosaicor-stamps. .hidden must survive, so open removes only these names, not every
  // dot-file.
  fs::create_directories(path + "/.mosaicor-tmp-1-2-links-eor-portal");
  write_file(path + "/.mosaicor-tmp-1-2-links-eor-portal/0x01000001.bin", "left by a killed run");
  write_file(path + "/.mosaicor-tmp-1-3-boot.qma", "left by a killed run");
  write_file(path + "/.mosaicor-stamps", "kept here by earlier versions");
  write_file(path + "/.hidden", "not ours");
  {
    auto tree = OutputTree::open(path, std::nullopt);
    ASSERT_TRUE(tree.has_value()) << tree.error().render();
    EXPECT_EQ(names_in(path), std::set<std::string>{".hidden"});

    // The first tree is still open inside this block, so this second open must fail on the lock
    // rather than wait.
    auto second = OutputTree::open(path, std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(),
              "output dir " + quoted_form(path) + " is in use by another bake");
  }
  // Leaving the block destroyed the first tree, and a fresh open must now succeed.
  EXPECT_TRUE(OutputTree::open(path, std::nullopt).has_value()) << "the lock ends with its holder";
}

TEST(OutputTreeTest, PublishedFilesTakeTheUsualModesAndNoTemporaryStays) {
  TempDir tmp;
  // A fixed umask of 022 makes the expected mode 0644 regardless of the umask the test runner
  // inherited. The old mask is restored afterwards.
  const mode_t previous_mask = ::umask(022);
  {
    auto tree = OutputTree::open(tmp.path().string(), std::nullopt);
    ASSERT_TRUE(tree.has_value()) << tree.error().render();
    const FailureContext context = FailureContext::file("write", "boot.qma");
    ASSERT_TRUE(tree->put_content_file(tree->root(), "shard.bin", DigestPrefix{}, as_bytes("shard")).has_value());
    ASSERT_TRUE(
        tree->stage_file(tree->root(), "boot.qma", as_bytes("boot"), context, context).has_value());
    ASSERT_TRUE(tree->publish_manifest("{}").has_value());
  }
  ::umask(previous_mask);
  // What the bake published and nothing else.
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"boot.qma", "manifest.json", "shard.bin"}));
  // Temporary names are checked by the set above; here each published name must carry plain 0644.
  for (const char* name : {"boot.qma", "manifest.json", "shard.bin"}) {
    // An origin must be able to read them, like any created file.
    EXPECT_EQ(fs::status(tmp.path() / name).permissions(), fs::perms(0644)) << name;
  }
  EXPECT_EQ(read_file((tmp.path() / "manifest.json").string()), "{}");
}

TEST(OutputTreeTest, BakesIntoAPathAlmostAsLongAsTheSystemAccepts) {
  TempDir tmp;
  const WorldFiles world = write_spawn_world(tmp.path().string());
  // Every file below it has a full path longer than PATH_MAX.
  fs::path out = tmp.path();
  // Adds 200-character components until another would pass 4085 characters, then pads one last
  // component to reach exactly 4085. For a 20-character base the loop stops at 4040 characters
  // after twenty steps, and the last part is 4085 − 4040 − 1 = 44 characters.
  const std::string step(200, 'd');
  while (out.string().size() + step.size() + 1 < 4085) out /= step;
  out /= std::string(4085 - out.string().size() - 1, 'o');
  ASSERT_EQ(out.string().size(), 4085u);

  const ProcessResult r =
      run_process(MOSAICOR_BIN, {"--eor-portal", world.portal_dat, "--eor-cell", world.cell_dat,
                                 "--eor-local", world.local_dat, "--output", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The directory itself is under PATH_MAX, but names inside it are not, so they are checked with
  // fstatat relative to its descriptor.
  const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct stat st;
  EXPECT_EQ(::fstatat(dir, "manifest.json", &st, 0), 0);
  EXPECT_EQ(::fstatat(dir, "boot.qma", &st, 0), 0);
  ::close(dir);
  // The temporary directory's own removal cannot take such paths either.
  while (out != tmp.path()) {
    const fs::path parent = out.parent_path();
    ASSERT_EQ(::chdir(parent.c_str()), 0);
    fs::remove_all(out.filename());
    out = parent;
  }
  // Leaves the removed tree, so the process's working directory is not inside what TempDir
  // deletes.
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace mosaicor
