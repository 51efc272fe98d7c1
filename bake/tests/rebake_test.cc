// A second bake into a finished output through the built binary: what is
// already right keeps its inode and modification time, and whatever else
// stands at a published name is replaced whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/fault_injection.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/digest.h"
#include "manifest/layout.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// What tells a file left alone from one written again.
struct Identity {
  ino_t inode = 0;
  int64_t mtime_ns = 0;

  bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Identity{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Every file and link below `root` (directories aside) by relative path.
std::map<std::string, Identity> identities(const fs::path& root) {
  std::map<std::string, Identity> all;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    if (item.is_directory() && !item.is_symlink()) continue;
    all[item.path().lexically_relative(root).string()] = identity_of(item.path());
  }
  return all;
}

const spawn_world::Entry& portal_entry(uint32_t file_id) {
  static const auto entries = spawn_world::entries();
  return *std::find_if(entries.begin(), entries.end(), [&](const spawn_world::Entry& e) {
    return e.label == kPortalLabel && e.file_id == file_id;
  });
}

std::string shard_of(const spawn_world::Entry& entry, std::string_view schema = "2") {
  const std::string digest = sha256_hex(entry.bytes);
  return schema == "1" ? layout::shard_path_v1(digest) : layout::shard_path_v2(digest.substr(0, 32));
}

class RebakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = write_spawn_world(inputs_.path().string());
    const ProcessResult r = bake();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path out(std::string_view schema = "2") const {
    return tmp_.path() / (schema == "2" ? std::string("out") : "out-v" + std::string(schema));
  }

  fs::path cache() const { return tmp_.path() / "cache"; }

  // run_mosaicor checks every finished tree with mosaicor-inspect. The
  // stamps go to a cache of the test's own.
  ProcessResult bake(RunOptions options = {}, std::string_view schema = "2",
                     std::vector<std::string> extra = {}) const {
    options.env.emplace_back("MOSAICOR_CACHE_DIR", cache().string());
    std::vector<std::string> args = {"--eor-portal", world_.portal_dat, "--eor-cell",
                                     world_.cell_dat, "--eor-local", world_.local_dat,
                                     "--output", out(schema).string(), "--manifest-version",
                                     std::string(schema)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mosaicor(args, options);
  }

  // The one cache entry the bakes into out() made.
  fs::path cache_entry() const {
    std::vector<fs::path> entries;
    for (const auto& item : fs::directory_iterator(cache())) entries.push_back(item.path());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries.front();
  }

  TempDir inputs_;
  TempDir tmp_;
  WorldFiles world_;
};

TEST_F(RebakeTest, UnchangedWorldLeavesEveryFileAndLinkAlone) {
  const auto before = identities(out());
  const ProcessResult r = bake();
  ASSERT_EQ(r.status, 0) << r.err;
  auto after = identities(out());
  // The manifest alone is published again, with its new timestamp.
  EXPECT_NE(after.at("manifest.json"), before.at("manifest.json"));
  after["manifest.json"] = before.at("manifest.json");
  EXPECT_EQ(after, before);
}

TEST_F(RebakeTest, WhatIsWrongIsReplacedWholeAndTheRestLeftAlone) {
  const spawn_world::Entry& gfx = portal_entry(spawn_world::kGfxB);
  const std::string gfx_bytes(gfx.bytes.begin(), gfx.bytes.end());
  std::string other_bytes = gfx_bytes;
  other_bytes.back() ^= 1;
  const std::string link = layout::link_path(kPortalLabel, spawn_world::kGfxB);
  const std::string other_link_target =
      "../" + fs::path(shard_of(portal_entry(spawn_world::kGfxC))).lexically_relative("shards").string();

  enum class Put { kFile, kLink };
  struct Damage {
    const char* name;
    bool both_schemas;  // false: schema 2 only, which has links and catalogs
    std::string path;   // below the output directory; empty: the shard
    Put put;
    std::string content;  // the file's bytes or the link's target
  };
  const Damage damages[] = {
      {"shorter shard", true, "", Put::kFile, gfx_bytes.substr(0, gfx_bytes.size() / 2)},
      {"empty shard", true, "", Put::kFile, ""},
      {"longer shard", true, "", Put::kFile, gfx_bytes + "tail"},
      {"shard of the same length with other bytes", true, "", Put::kFile, other_bytes},
      {"changed boot pack", true, std::string(layout::kBootPack), Put::kFile, "not this boot pack"},
      {"damaged manifest", true, std::string(layout::kManifest), Put::kFile, "{}"},
      {"link pointing to another shard", false, link, Put::kLink, other_link_target},
      {"dangling link", false, link, Put::kLink, "nowhere"},
      {"plain file where a link belongs", false, link, Put::kFile, "a plain file"},
      {"changed catalog", false, layout::catalog_path(kPortalLabel), Put::kFile,
       "not this catalog"},
  };
  for (const char* schema : {"1", "2"}) {
    ASSERT_EQ(bake({}, schema).status, 0);
    for (const Damage& damage : damages) {
      if (!damage.both_schemas && std::string_view(schema) == "1") continue;
      SCOPED_TRACE(fmt::format("schema {}: {}", schema, damage.name));
      const std::string path = damage.path.empty() ? shard_of(gfx, schema) : damage.path;
      const fs::path at = out(schema) / path;
      const std::string right =
          fs::is_symlink(at) ? fs::read_symlink(at).string() : read_file(at.string());
      fs::remove(at);
      if (damage.put == Put::kLink) {
        fs::create_symlink(damage.content, at);
      } else {
        write_file(at.string(), damage.content);
      }
      const auto before = identities(out(schema));

      const ProcessResult r = bake({}, schema);
      ASSERT_EQ(r.status, 0) << r.err;
      const auto after = identities(out(schema));
      if (path != layout::kManifest) {
        EXPECT_EQ(fs::is_symlink(at) ? fs::read_symlink(at).string() : read_file(at.string()),
                  right);
      }
      EXPECT_NE(after.at(path).inode, before.at(path).inode);
      for (const auto& [other, identity] : before) {
        if (other != path && other != layout::kManifest) {
          EXPECT_EQ(after.at(other), identity) << other;
        }
      }
    }
  }
}

// The info log's count of shards that were compared by reading them back.
std::string read_back_line(size_t count) {
  return fmt::format("shards: {} already there compared by reading", count);
}

RunOptions info_log() { return RunOptions{.env = {{"MOSAICOR_LOG", "info"}}}; }

TEST_F(RebakeTest, StampedShardsAreTrustedUntilTheyChangeInAnyWay) {
  ProcessResult r = bake(info_log());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(read_back_line(0)), std::string::npos) << r.err;

  // Other bytes of the same length, with the old modification time put
  // back: read back and replaced.
  const std::string shard = (out() / shard_of(portal_entry(spawn_world::kGfxB))).string();
  struct stat before {};
  ASSERT_EQ(::stat(shard.c_str(), &before), 0);
  std::string other = read_file(shard);
  other.front() ^= 1;
  write_file(shard, other);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, shard.c_str(), times, 0), 0);

  r = bake(info_log());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(read_back_line(1)), std::string::npos) << r.err;
  EXPECT_NE(read_file(shard), other);

  // Stamps that cannot be read cost reading everything back, once; so does
  // a bake that keeps none.
  const size_t shards = std::count_if(
      fs::recursive_directory_iterator(out() / "shards"), fs::recursive_directory_iterator(),
      [](const fs::directory_entry& item) { return item.is_regular_file() && !item.is_symlink(); });
  const fs::path entry = cache_entry();
  std::string entry_bytes = read_file(entry.string());
  write_file(entry.string(), entry_bytes.substr(0, entry_bytes.find('\n') + 1) + "not stamps");
  // Failing to replace them is for the log: the bake succeeds, and the
  // entry is as it was, with no temporary left beside it.
  RunOptions failing_stamps = failing("rename", entry.filename().string());
  failing_stamps.env.emplace_back("MOSAICOR_LOG", "info");
  r = bake(failing_stamps);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
  EXPECT_EQ(names_in(cache()), std::set<std::string>{entry.filename().string()});
  EXPECT_TRUE(read_file(entry.string()).ends_with("\nnot stamps"));
  r = bake(info_log());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("not using"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(read_back_line(shards)), std::string::npos) << r.err;
  r = bake(info_log(), "2", {"--no-cache"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(read_back_line(shards)), std::string::npos) << r.err;
  r = bake(info_log());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(read_back_line(0)), std::string::npos) << r.err;
}

TEST_F(RebakeTest, AShardWithASecondNameIsReplacedWhateverItHolds) {
  // The outside name holds the right bytes; a later write to it would still
  // change the published shard.
  const fs::path shard = out() / shard_of(portal_entry(spawn_world::kGfxC));
  const fs::path outside = tmp_.path() / "second-name.bin";
  const std::string bytes = read_file(shard.string());
  fs::create_hard_link(shard, outside);

  const ProcessResult r = bake();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::hard_link_count(shard), 1u);
  EXPECT_NE(identity_of(shard).inode, identity_of(outside).inode);
  EXPECT_EQ(read_file(shard.string()), bytes);
  EXPECT_EQ(read_file(outside.string()), bytes);
}

#ifdef MOSAICOR_FAULT_INJECT
TEST_F(RebakeTest, AShardWrittenTheMomentItIsNamedIsNeverTrusted) {
  // Another process changes a shard right after this bake names it: the
  // bake does not stamp it, so the next one reads it back and replaces it
  // (run_mosaicor's check shows the tree sound again).
  const fs::path fresh = tmp_.path() / "fresh";
  const std::vector<std::string> args = {"--eor-portal", world_.portal_dat,  "--eor-cell",
                                         world_.cell_dat, "--eor-local", world_.local_dat,
                                         "--output",      fresh.string()};
  RunOptions flipping = flipping_when_named(".bin");
  flipping.env.emplace_back("MOSAICOR_CACHE_DIR", cache().string());
  ProcessResult r = run_process(MOSAICOR_BIN, args, flipping);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(run_process(MOSAICOR_INSPECT_BIN, {"check", fresh.string()}).status, 0);

  RunOptions options = info_log();
  options.env.emplace_back("MOSAICOR_CACHE_DIR", cache().string());
  r = run_mosaicor(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(read_back_line(1)), std::string::npos) << r.err;
}
#endif

// A small world and its next revision, which changes about one resource in a
// hundred: few enough links for the switch to take them one by one.
class RevisionRebakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* revision : {"0", "1"}) {
      const ProcessResult r =
          run_process(MOSAICOR_SAMPLE_BIN, {world(revision), "--scale", "small", "--seed", "3",
                                            "--revision", revision});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  std::string world(const std::string& revision) const { return tmp_.file("world" + revision); }
  fs::path out() const { return tmp_.path() / "out"; }

  ProcessResult bake(const std::string& revision, const RunOptions& options = {}) const {
    const std::string dir = world(revision);
    return run_mosaicor({"--eor-portal", dir + "/client_portal.dat", "--eor-cell",
                         dir + "/client_cell_1.dat", "--eor-local",
                         dir + "/client_local_English.dat", "--output", out().string()},
                        options);
  }

  // Every convention link and its target.
  std::map<std::string, std::string> links() const {
    std::map<std::string, std::string> all;
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(out() / "shards")) {
      if (item.is_symlink()) all[item.path().string()] = fs::read_symlink(item.path()).string();
    }
    return all;
  }

  TempDir tmp_;
};

TEST_F(RevisionRebakeTest, ChangedLinksAreSwitchedOneByOneAndBackOnFailure) {
  ASSERT_EQ(bake("0").status, 0);
  const auto first = links();
  RunOptions options = info_log();
  ProcessResult r = bake("1", options);
  ASSERT_EQ(r.status, 0) << r.err;
  // More renames than boot.qma, three catalogs and three whole directories
  // would take: changed links went in one by one.
  const auto second = links();
  size_t changed = 0;
  for (const auto& [path, target] : first) changed += second.at(path) != target ? 1 : 0;
  std::smatch switched;
  ASSERT_TRUE(std::regex_search(r.err, switched, std::regex("switch: (\\d+) renames"))) << r.err;
  EXPECT_GT(std::stoul(switched[1]), 7u) << r.err;
  EXPECT_LE(std::stoul(switched[1]), changed + 4) << r.err;

  // A rename that fails in the middle of the switch puts back the ones made
  // before it; the tree is still the one its manifest describes.
  const ino_t manifest = identity_of(out() / "manifest.json").inode;
#ifdef MOSAICOR_FAULT_INJECT
  r = bake("0", failing("rename", "0x", 2));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("symlink "), std::string::npos) << r.err;
  EXPECT_EQ(links(), second);
  EXPECT_EQ(identity_of(out() / "manifest.json").inode, manifest);
  const ProcessResult checked = run_process(MOSAICOR_INSPECT_BIN, {"check", out().string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
#endif
  // Links of resources the revision added stay beside the others.
  r = bake("0");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto third = links();
  for (const auto& [path, target] : first) EXPECT_EQ(third.at(path), target) << path;
}

}  // namespace
}  // namespace mosaicor
