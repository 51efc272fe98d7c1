// What a failed or disturbed bake leaves behind, through the built binary.
// A failure at any step of either bake keeps every file of the bake before it
// and its manifest; files, links and directories standing where a bake wants
// to write are refused or replaced, and nothing outside the output directory
// is ever written.
#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/quote.h"
#include "common/testing/fault_injection.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/digest.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

constexpr char kNoSpace[] = "No space left on device";
// What opening a directory without following a link says of a link there.
constexpr char kLinkNotDir[] = "Not a directory";

using Tree = TreeSnapshot;

// Everything of `before` is still in `after` as it was, except `changed`
// and what lies below it.
void expect_kept(const Tree& before, const Tree& after, const std::string& changed = "") {
  for (const auto& [path, what] : before) {
    if (!changed.empty() && (path == changed || path.starts_with(changed + "/"))) continue;
    const auto found = after.find(path);
    if (found == after.end()) {
      ADD_FAILURE() << path << " was removed";
    } else {
      EXPECT_EQ(found->second, what) << path;
    }
  }
}

std::vector<std::string> added(const Tree& before, const Tree& after) {
  std::vector<std::string> paths;
  for (const auto& [path, what] : after) {
    if (!before.contains(path)) paths.push_back(path);
  }
  return paths;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string validation_line(std::string_view message) {
  return fmt::format("Error: Validation({})\n", quoted_form(message));
}

std::string validation_line(std::string_view what, const fs::path& path, std::string_view error) {
  return validation_line(fmt::format("{} {}: {}", what, quoted_form(path.string()), error));
}

std::string boot_pack_line(const fs::path& out, std::string_view error) {
  return fmt::format("Error: QmaWrite({}, {})\n", quoted_form((out / "boot.qma").string()),
                     quoted_form(fmt::format("IO error: {}", error)));
}

std::string start_line(int schema) {
  return fmt::format("mosaicor: starting (manifest v{})...\n", schema);
}

// The spawn world's GfxObj 0x01000001, whose shard, prefix directory and
// link the cases below disturb.
const spawn_world::Entry& gfx_b() {
  static const spawn_world::Entry entry = [] {
    const auto entries = spawn_world::entries();
    return *std::find_if(entries.begin(), entries.end(), [](const spawn_world::Entry& e) {
      return e.label == kPortalLabel && e.file_id == spawn_world::kGfxB;
    });
  }();
  return entry;
}

std::string gfx_b_sha() { return sha256_hex(gfx_b().bytes); }
std::string gfx_b_prefix_dir() { return "shards/" + gfx_b_sha().substr(0, 2); }
// Schema 2 names a shard by the first 16 bytes of the digest.
std::string gfx_b_shard_v2() {
  return fmt::format("{}/{}.bin", gfx_b_prefix_dir(), gfx_b_sha().substr(0, 32));
}
std::string gfx_b_shard(int schema) {
  return schema == 1 ? fmt::format("shards/{}.bin", gfx_b_sha()) : gfx_b_shard_v2();
}
// What the path of a file being written unnamed into `dir` contains.
std::string unnamed_in(const std::string& dir) { return "/" + dir + "/#"; }

class BakeFailuresTest : public ::testing::Test {
 protected:
  void SetUp() override { world_ = write_spawn_world(inputs_.path().string()); }

  fs::path out() const { return tmp_.path() / "out"; }

  ProcessResult bake(int schema, const RunOptions& options = {}) const {
    return run_mosaicor({"--eor-portal", world_.portal_dat, "--eor-cell", world_.cell_dat,
                         "--eor-local", world_.local_dat, "--output", out().string(),
                         "--manifest-version", std::to_string(schema)},
                        options);
  }

  // A good bake into an empty output directory.
  void fresh_bake(int schema) const {
    fs::remove_all(out());
    const ProcessResult r = bake(schema);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir inputs_;
  TempDir tmp_;
  WorldFiles world_;
};

TEST_F(BakeFailuresTest, FailureAtAnyStepKeepsTheEarlierBakeAndItsManifest) {
  const fs::path out = this->out();
  const std::string link = "shards/eor-portal/0x01000001.bin";
  const std::string link_target = "../" + gfx_b_shard_v2().substr(std::string("shards/").size());
  const std::string catalog = "manifest/eor-portal.bin";
  const std::string manifest_error = validation_line("write", out / "manifest.json", kNoSpace);
  struct Step {
    const char* name;
    std::vector<int> schemas;
    RunOptions fault;
    std::string error;
    // Damaged after the good bake, so that the failing bake must replace it
    // (a bake leaves alone what is already right); empty: nothing.
    std::string damage = "";
  };
  for (int schema : {1, 2}) {
    const std::string shard = gfx_b_shard(schema);
    const std::string shard_dir = fs::path(shard).parent_path().string();
    const Step steps[] = {
        // The directory exists already, so only opening it can fail.
        {"output dir", {1, 2}, failing_with("openat", out.string(), 1, EACCES),
         validation_line("create output dir", out, "Permission denied")},
        {"output dir not writable", {1, 2}, failing_with("openat", "probe", 1, EROFS),
         validation_line("create output dir", out, "Read-only file system")},
        // The shim fails mkdirat before the system can answer that the
        // directory exists.
        {"shards dir", {1, 2}, failing("mkdirat", "shards"),
         validation_line("create shards dir", out / "shards", kNoSpace)},
        {"shard prefix dir", {2}, failing("mkdirat", gfx_b_sha().substr(0, 2)),
         validation_line("create shard prefix dir", out / gfx_b_prefix_dir(), kNoSpace)},
        {"shard write", {1, 2}, failing("write", unnamed_in(shard_dir)),
         validation_line("write", out / shard, kNoSpace), shard},
        {"shard rename", {1, 2}, failing("rename", fs::path(shard).filename().string()),
         validation_line("write", out / shard, kNoSpace), shard},
        {"boot pack create", {1, 2}, failing("openat", "boot.qma"), boot_pack_line(out, kNoSpace)},
        // The first write is the placeholder header, the second the first entry.
        {"boot pack entry", {1, 2}, failing("write", "boot.qma", 2), boot_pack_line(out, kNoSpace)},
        // Closing the file is the last thing finishing it does.
        {"boot pack finish", {1, 2}, failing("close", "boot.qma"), boot_pack_line(out, kNoSpace)},
        {"boot pack re-read", {1, 2}, failing_with("pread", "boot.qma", 1, EIO),
         validation_line("re-read boot pack", out / "boot.qma", "Input/output error")},
        {"boot pack switch", {1, 2}, failing("rename", "boot.qma"), boot_pack_line(out, kNoSpace),
         "boot.qma"},
        // The link step opens shards once more, after the boot pack.
        {"shards dir for links", {2}, failing("mkdirat", "shards", 2),
         validation_line("create shards dir", out / "shards", kNoSpace)},
        {"link dir", {2}, failing("mkdirat", "eor-portal"),
         validation_line("create symlink ns dir", out / "shards/eor-portal", kNoSpace)},
        {"link", {2}, failing("symlinkat", "0x01000001.bin"),
         validation_line(fmt::format("symlink {} -> {}: {}", quoted_form((out / link).string()),
                                     link_target, kNoSpace)),
         link},
        {"link dir switch", {2}, failing("rename", "eor-portal"),
         validation_line("create symlink ns dir", out / "shards/eor-portal", kNoSpace), link},
        {"manifest dir", {2}, failing("mkdirat", "manifest"),
         validation_line("create manifest dir", out / "manifest", kNoSpace)},
        {"catalog create", {2}, failing("openat", "eor-portal.bin"),
         validation_line("create catalog", out / catalog, kNoSpace), catalog},
        {"catalog write", {2}, failing("write", "eor-portal.bin"),
         validation_line("write catalog", out / catalog, kNoSpace), catalog},
        {"catalog switch", {2}, failing("rename", "eor-portal.bin"),
         validation_line("create catalog", out / catalog, kNoSpace), catalog},
        {"manifest write", {1, 2}, failing("write", "manifest.json"), manifest_error},
        {"manifest flush", {1, 2}, failing("fsync", "manifest.json"), manifest_error},
        {"file system flush", {1, 2}, failing("syncfs", ""), manifest_error},
        // Everything switched before it goes back.
        {"manifest rename", {1, 2}, failing("rename", "manifest.json"), manifest_error,
         "boot.qma"},
    };
    for (const Step& step : steps) {
      if (std::find(step.schemas.begin(), step.schemas.end(), schema) == step.schemas.end()) {
        continue;
      }
      SCOPED_TRACE(fmt::format("schema {}, {}", schema, step.name));
      ASSERT_NO_FATAL_FAILURE(fresh_bake(schema));
      if (!step.damage.empty()) {
        fs::remove(out / step.damage);
        write_file((out / step.damage).string(), "damaged");
      }
      const Tree before = snapshot_tree(out);
      const ino_t manifest = inode_of(out / "manifest.json");

      const ProcessResult r = bake(schema, step.fault);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, start_line(schema));
      EXPECT_EQ(r.err, step.error);
      // Nothing changed, nothing was added (no temporary either), and
      // manifest.json is the very file published before.
      const Tree after = snapshot_tree(out);
      expect_kept(before, after);
      EXPECT_EQ(added(before, after), std::vector<std::string>{});
      EXPECT_EQ(inode_of(out / "manifest.json"), manifest);
    }
  }
}

TEST_F(BakeFailuresTest, WhatStandsInTheWayIsRefusedOrReplacedButNeverWrittenThrough) {
  TempDir outside;
  write_file(outside.file("victim.bin"), "outside the output directory");
  fs::create_directory(outside.path() / "victim-dir");
  write_file(outside.file("victim-dir/kept.bin"), "also outside");

  enum class Put { kDirectory, kFile, kLinkOutToFile, kLinkOutToDir, kHardLinkOut, kFifo };
  struct Change {
    const char* name;
    bool in_schema_1;
    std::string path;  // below the output directory
    Put put;
    std::string error;  // empty: the bake replaces what was put there
  };
  const fs::path out = this->out();
  const std::string link = "shards/eor-portal/0x01000001.bin";
  const std::string link_target = "../" + gfx_b_shard_v2().substr(std::string("shards/").size());
  for (int schema : {1, 2}) {
    const Change changes[] = {
        // The link is renamed into place, and no rename replaces a directory.
        {"directory at a link path", false, link, Put::kDirectory,
         validation_line(fmt::format("symlink {} -> {}: Is a directory",
                                     quoted_form((out / link).string()), link_target))},
        {"link out at a shard path", true, gfx_b_shard(schema), Put::kLinkOutToFile, ""},
        {"hard link out at a shard path", true, gfx_b_shard(schema), Put::kHardLinkOut, ""},
        {"FIFO at a shard path", true, gfx_b_shard(schema), Put::kFifo,
         validation_line("write", out / gfx_b_shard(schema), "not a regular file, link or directory")},
        {"link out at a shard prefix dir", false, gfx_b_prefix_dir(), Put::kLinkOutToDir,
         validation_line("create shard prefix dir", out / gfx_b_prefix_dir(), kLinkNotDir)},
        {"link out at shards", true, "shards", Put::kLinkOutToDir,
         validation_line("create shards dir", out / "shards", kLinkNotDir)},
        {"link out at boot.qma", true, "boot.qma", Put::kLinkOutToFile, ""},
        {"link out at manifest.json", true, "manifest.json", Put::kLinkOutToFile, ""},
        {"directory at a catalog path", false, "manifest/eor-portal.bin", Put::kDirectory,
         validation_line("create catalog", out / "manifest/eor-portal.bin", "Is a directory")},
        {"file at a link dir", false, "shards/eor-portal", Put::kFile,
         validation_line("create symlink ns dir", out / "shards/eor-portal", "Not a directory")},
        {"link out at a link dir", false, "shards/eor-portal", Put::kLinkOutToDir,
         validation_line("create symlink ns dir", out / "shards/eor-portal", kLinkNotDir)},
        {"link out at manifest", false, "manifest", Put::kLinkOutToDir,
         validation_line("create manifest dir", out / "manifest", kLinkNotDir)},
    };
    for (const Change& change : changes) {
      if (schema == 1 && !change.in_schema_1) continue;
      SCOPED_TRACE(fmt::format("schema {}, {}", schema, change.name));
      ASSERT_NO_FATAL_FAILURE(fresh_bake(schema));
      const Tree baked = snapshot_tree(out);
      const fs::path at = out / change.path;
      ASSERT_TRUE(baked.contains(change.path)) << "the good bake wrote " << change.path;
      fs::remove_all(at);
      switch (change.put) {
        case Put::kDirectory:
          fs::create_directory(at);
          write_file((at / "kept.bin").string(), "in the way");
          break;
        case Put::kFile:
          write_file(at.string(), "in the way");
          break;
        case Put::kLinkOutToFile:
          fs::create_symlink(outside.path() / "victim.bin", at);
          break;
        case Put::kLinkOutToDir:
          fs::create_directory_symlink(outside.path() / "victim-dir", at);
          break;
        case Put::kHardLinkOut:
          fs::create_hard_link(outside.path() / "victim.bin", at);
          break;
        case Put::kFifo:
          ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << at;
          break;
      }
      const Tree before = snapshot_tree(out);
      const Tree outside_before = snapshot_tree(outside.path());
      const ino_t manifest = inode_of(out / "manifest.json");

      const ProcessResult r = bake(schema);
      EXPECT_EQ(snapshot_tree(outside.path()), outside_before) << "written outside the output directory";
      const Tree after = snapshot_tree(out);
      if (change.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // A file of the bake's own now stands there, in place of the link.
        EXPECT_TRUE(after.at(change.path).starts_with("file ")) << after.at(change.path);
        // The manifest is new.
        expect_kept(baked, after, "manifest.json");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, start_line(schema));
        EXPECT_EQ(r.err, change.error);
        // What stood in the way stays too, and nothing is left behind.
        expect_kept(before, after);
        EXPECT_EQ(added(before, after), std::vector<std::string>{});
        EXPECT_EQ(inode_of(out / "manifest.json"), manifest);
      }
    }
  }
}

}  // namespace
}  // namespace mosaicor
