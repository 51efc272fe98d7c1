// A second bake into a finished output through the built binary: what is
// already right keeps its inode and modification time, and whatever else
// stands at a published name is replaced whole.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/src/digest.h"
#include "manifest/src/layout.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// What tells a file left alone from one written again.
struct Identity {
  ino_t inode = 0;
  // Seconds and nanoseconds folded into one count, so a rewrite within the same second still
  // differs.
  int64_t mtime_ns = 0;

  bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& path) {
  struct stat st {};
  // lstat rather than stat, so a link is identified as itself and not as the shard it points to;
  // on failure the zeroed identity is returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return Identity{st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Every file and link below `root` (directories aside) by relative path.
std::map<std::string, Identity> identities(const fs::path& root) {
  std::map<std::string, Identity> all;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    // is_directory follows links, so the is_symlink check keeps a link to a directory as an entry.
    if (item.is_directory() && !item.is_symlink()) continue;
    all[item.path().lexically_relative(root).string()] = identity_of(item.path());
  }
  return all;
}

const spawn_world::Entry& portal_entry(uint32_t file_id) {
  // Static, so the entries are built once and the returned reference stays valid.
  static const auto entries = spawn_world::entries();
  // Precondition: the spawn world holds `file_id` under the portal label, because the result of
  // the search is dereferenced unchecked.
  return *std::find_if(entries.begin(), entries.end(), [&](const spawn_world::Entry& e) {
    return e.label == kPortalLabel && e.file_id == file_id;
  });
}

std::string shard_of(const spawn_world::Entry& entry) {
  // Named from the first 32 hex characters, that is 128 bits, of the SHA-256 of the entry's bytes.
  return layout::shard_path_v2(sha256_hex(entry.bytes).substr(0, 32));
}

class RebakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from a finished output made by one bake.
    world_ = write_spawn_world(inputs_.path().string());
    const ProcessResult r = bake();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path out() const { return tmp_.path() / "out"; }

  // run_mosaicor checks every finished tree with mosaicor-inspect.
  ProcessResult bake() const {
    return run_mosaicor({"--eor-portal", world_.portal_dat, "--eor-cell", world_.cell_dat,
                         "--eor-local", world_.local_dat, "--output", out().string()});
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
  // Copying the old manifest identity back leaves the comparison to every other file and link.
  after["manifest.json"] = before.at("manifest.json");
  EXPECT_EQ(after, before);
}

TEST_F(RebakeTest, WhatIsWrongIsReplacedWholeAndTheRestLeftAlone) {
  const spawn_world::Entry& gfx = portal_entry(spawn_world::kGfxB);
  const std::string shard = shard_of(gfx);
  const std::string gfx_bytes(gfx.bytes.begin(), gfx.bytes.end());
  std::string other_bytes = gfx_bytes;
  // Flipping the lowest bit of the last byte keeps the length but changes the content.
  other_bytes.back() ^= 1;
  const std::string link = layout::link_path(kPortalLabel, spawn_world::kGfxB);
  // The shard of another entry, used as the wrong target of the damaged link.
  const std::string other_shard = shard_of(portal_entry(spawn_world::kGfxC));

  struct Damage {
    const char* name;
    std::string path;  // below the output directory
    std::string bytes;  // empty: a link to `other_shard` instead
  };
  const Damage damages[] = {
      {"shorter shard", shard, gfx_bytes.substr(0, gfx_bytes.size() / 2)},
      {"empty shard", shard, ""},
      {"longer shard", shard, gfx_bytes + "tail"},
      {"shard of the same length with other bytes", shard, other_bytes},
      {"link pointing elsewhere", link, ""},
      {"changed catalog", layout::catalog_path(kPortalLabel), "not this catalog"},
      {"changed boot pack", std::string(layout::kBootPack), "not this boot pack"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const fs::path at = out() / damage.path;
    // The correct link target or content is kept before the damage, so it can be compared after
    // the bake.
    const std::string right =
        fs::is_symlink(at) ? fs::read_symlink(at).string() : read_file(at.string());
    // Removed first, so a link can be created in its place and the damage gets an inode of its
    // own.
    fs::remove(at);
    if (damage.path == link && damage.bytes.empty()) {
      // A relative target like a published link's: one level up, then the other shard's path with
      // its leading "shards" component dropped.
      fs::create_symlink("../" + fs::path(other_shard).lexically_relative("shards").string(), at);
    } else {
      write_file(at.string(), damage.bytes);
    }
    // Taken after the damage, so the damaged path's inode is the one the bake has to replace.
    const auto before = identities(out());

    const ProcessResult r = bake();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto after = identities(out());
    EXPECT_EQ(fs::is_symlink(at) ? fs::read_symlink(at).string() : read_file(at.string()), right);
    // A new inode shows the bake replaced the file whole instead of rewriting the damaged one in
    // place.
    EXPECT_NE(after.at(damage.path).inode, before.at(damage.path).inode);
    // Every other path must keep its inode and mtime; the manifest is left out because each bake
    // publishes it again. Each case starts from the tree the previous bake repaired.
    for (const auto& [path, identity] : before) {
      if (path != damage.path && path != "manifest.json") EXPECT_EQ(after.at(path), identity) << path;
    }
  }
}

}  // namespace
}  // namespace mosaicor
