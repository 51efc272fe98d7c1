// mosaicor-publish, run as a process with the real rclone against remotes
// on a local path and behind `rclone serve webdav` on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/human_size.h"
#include "common/file_io.h"
#include "common/testing/file_contents.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "publish/publish_command.h"
#include "publish/rclone_store.h"
#include "publish/remote_path.h"
#include "publish/rollback.h"
#include "publish/tests/sample_bake.h"
#include "dat/testing/world_files.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Runs the built mosaicor-publish binary as a child process, so exit status, stdout and stderr are
// checked as a user would see them. The options carry limits such as the address-space cap used by
// the bounded-reads test.
ProcessResult publish(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return run_process(MOSAICOR_PUBLISH_BIN, args, options);
}

// The tests treat exit status 0 from the inspector's check as meaning the remote is consistent.
ProcessResult inspect_check(const std::string& dir) {
  return run_process(MOSAICOR_INSPECT_BIN, {"check", dir});
}

// Every regular file and link below `dir`: its content, or "-> target" for
// a link. releases/ is left out.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A std::map keeps entries ordered by name, so two trees compare equal with == however the
  // directory iterator happened to walk them.
  std::map<std::string, std::string> files;
  // Written as an explicit iterator loop rather than a range-for, because
  // disable_recursion_pending needs the iterator itself.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(dir).string();
    // Only the top-level folder has the relative name exactly "releases". Skipping it keeps kept
    // releases out, so a remote's tree can be compared with a bake output's tree.
    if (relative == "releases") {
      it.disable_recursion_pending();
      continue;
    }
    // The link test comes first because is_regular_file follows links. Otherwise a link to a file
    // would be recorded as the target's content, and the keep and copy modes could not be told
    // apart.
    if (it->is_symlink()) {
      files[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      files[relative] = read_file(it->path().string());
    }
  }
  return files;
}

// The shard files of a schema 2 output: shards/{p}/{h}.bin.
std::map<std::string, std::string> shard_files(const fs::path& dir) {
  std::map<std::string, std::string> shards;
  for (const auto& [path, content] : tree(dir)) {
    // 46 is "shards/" (7) + a 2-character prefix + "/" + a 32-character name + ".bin" (4). The '/'
    // at index 9 confirms the prefix is 2 characters, so names elsewhere of length 46 are not
    // counted.
    if (path.size() == 46 && path[9] == '/') shards.emplace(path, content);
  }
  return shards;
}

// `rclone serve webdav` of `dir` on a free loopback port.
class WebdavServer {
 public:
  // Tries up to 5 ports, and on each waits up to 100 × 50 ms = 5 s for the port to accept
  // connections while the process is still running. If another program takes the port before
  // rclone binds it, rclone exits, running() turns false and the next attempt picks a new port. If
  // every attempt fails, ready_ stays false, and the tests assert on ready() before using the
  // server.
  explicit WebdavServer(const std::string& dir) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = free_loopback_port();
      server_ = std::make_unique<BackgroundProcess>(
          "/usr/bin/rclone",
          std::vector<std::string>{"serve", "webdav", "--config", "/dev/null", "--log-level",
                                   "ERROR", "--addr", fmt::format("127.0.0.1:{}", port_), dir});
      for (int wait = 0; wait < 100 && !ready_; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready_ = accepts_connections(port_) && server_->running();
      }
      // Drops the process that never became ready before the next attempt starts another one.
      if (!ready_) server_.reset();
    }
  }

  bool ready() const { return ready_; }
  // An rclone remote for `path` on the server.
  std::string remote(const std::string& path) const {
    // rclone's inline backend syntax: the connection is given in the remote string itself.
    // Together with --config /dev/null, no rclone configuration file is needed on either side.
    return fmt::format(":webdav,url='http://127.0.0.1:{}':{}", port_, path);
  }

 private:
  uint16_t port_ = 0;
  bool ready_ = false;
  std::unique_ptr<BackgroundProcess> server_;  // stopped by its pid when the test ends
};

class PublishTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_.file(name); }

  // The small spawn world baked with `schema` into `name`.
  std::string bake_spawn_world(const std::string& name, const std::string& schema = "2") {
    // Writes the world's source files into the temp dir and runs the baker on them. A failed bake
    // is only EXPECTed, so the path is still returned and the later steps fail with their own
    // messages.
    const WorldFiles world = write_spawn_world(tmp_.path().string());
    const std::string out = path(name);
    const ProcessResult r = run_mosaicor({"--eor-portal", world.portal_dat, "--eor-cell",
                                          world.cell_dat, "--eor-local", world.local_dat,
                                          "--input", world.qma, "--output", out,
                                          "--manifest-version", schema});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
  }

  // The revisions differ in content, so a later bake shares some shards with an earlier one and
  // adds others, which is what the delta and prune tests count.
  std::string bake_sample(int revision) {
    return mosaicor::bake_sample(tmp_.path().string(), revision);
  }

  TempDir tmp_;
};

// What a remote holds after a publish in `links` mode of `out`; when
// `only_these`, it holds nothing else (beside releases/).
void expect_published(const std::string& out, const std::string& remote,
                      const std::string& links, bool only_these = true) {
  // Expected state is the output's tree, with each link entry rewritten per mode. With copy, the
  // remote should hold a regular file with the target's content. With keep, it should hold the
  // same "-> target" link. With skip, it should hold nothing under that name.
  std::map<std::string, std::string> expected = tree(out);
  const std::map<std::string, std::string> actual = tree(remote);
  for (auto& [name, content] : expected) {
    if (!content.starts_with("-> ")) continue;
    // read_file follows the link, so this yields the target's bytes, which a copy-mode publish
    // must have written as a plain file.
    if (links == "copy") content = read_file(fs::path(out) / name);
  }
  if (links == "skip") {
    std::erase_if(expected, [](const auto& file) { return file.second.starts_with("-> "); });
  }
  // Names only: the contents are binary.
  std::vector<std::string> missing_or_different, extra;
  for (const auto& [name, content] : expected) {
    const auto found = actual.find(name);
    // A file that is present but has other content is reported alongside one that is missing.
    if (found == actual.end() || found->second != content) missing_or_different.push_back(name);
  }
  for (const auto& [name, content] : actual) {
    if (!expected.contains(name)) extra.push_back(name);
  }
  EXPECT_EQ(missing_or_different, std::vector<std::string>{});
  // Callers pass false when the remote legitimately also holds files of an earlier release, such
  // as shards kept until a prune.
  if (only_these) {
    EXPECT_EQ(extra, std::vector<std::string>{});
  }
}

TEST_F(PublishTest, PublishesToALocalPathInEveryLinksMode) {
  struct Case {
    const char* schema;
    const char* links;
  };
  // Schema 1 is exercised only in copy mode; each case bakes into and publishes to its own
  // folders.
  for (const Case c : {Case{"2", "copy"}, Case{"2", "keep"}, Case{"2", "skip"},
                       Case{"1", "copy"}}) {
    SCOPED_TRACE(fmt::format("schema {}, --links {}", c.schema, c.links));
    const std::string out = bake_spawn_world(fmt::format("out{}{}", c.schema, c.links), c.schema);
    const std::string remote = path(fmt::format("remote{}{}", c.schema, c.links));
    const ProcessResult first = publish({out, remote, "--links", c.links});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(first.err, "");
    expect_published(out, remote, c.links);
    // With skip the convention links are not sent at all, so the check is run only for the modes
    // that send them as files or links.
    if (std::string(c.links) != "skip") {
      const ProcessResult check = inspect_check(remote);
      EXPECT_EQ(check.status, 0) << check.out;
    }

    // The same output again: nothing to send.
    const ProcessResult again = publish({out, remote, "--links", c.links});
    ASSERT_EQ(again.status, 0) << again.err;
    for (const char* phase : {"shards", "boot.qma", "catalogs", "manifest.json"}) {
      EXPECT_EQ(line_of(again.out, phase), fmt::format("{}: unchanged", phase)) << again.out;
    }
    EXPECT_EQ(again.out.find("sent "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(", already published\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("replacing release"), std::string::npos) << again.out;
  }
}

TEST_F(PublishTest, PublishesToAWebdavServer) {
  const std::string served = path("served");
  fs::create_directories(served);
  const WebdavServer server(served);
  ASSERT_TRUE(server.ready());
  const std::string out = bake_spawn_world("out");

  // A dry run over WebDAV must not even create the remote folder on the served directory.
  const ProcessResult dry = publish({out, server.remote("game"), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("dry run, nothing sent"), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(served + "/game"));

  const ProcessResult r = publish({out, server.remote("game")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  expect_published(out, served + "/game", "copy");
  const ProcessResult check = inspect_check(served + "/game");
  EXPECT_EQ(check.status, 0) << check.out;

  // What is there is read back over WebDAV: the full listing agrees.
  const ProcessResult again = publish({out, server.remote("game"), "--full-listing", "--dry-run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(line_of(again.out, "shards"), "shards: unchanged") << again.out;
  EXPECT_EQ(line_of(again.out, "convention paths"), "convention paths: unchanged") << again.out;
}

TEST_F(PublishTest, ANextRevisionSendsOnlyWhatChanged) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out0, remote}).status, 0);

  // What the next release has that the remote lacks.
  const auto shards0 = shard_files(out0);
  size_t new_shards = 0;
  uint64_t new_bytes = 0;
  for (const auto& [name, content] : shard_files(out1)) {
    if (shards0.contains(name)) continue;
    ++new_shards;
    new_bytes += content.size();
  }
  size_t changed_catalogs = 0;
  // A catalog counts as changed when its file under manifest/ differs in content between the two
  // bakes.
  for (const auto& entry : fs::directory_iterator(out1 + "/manifest")) {
    const std::string name = "/manifest/" + entry.path().filename().string();
    changed_catalogs += read_file(out0 + name) != read_file(out1 + name) ? 1 : 0;
  }
  // Both counts must be nonzero, or the line checks below could pass without anything being sent.
  ASSERT_GT(new_shards, 0u);
  ASSERT_GT(changed_catalogs, 0u);

  const ProcessResult r = publish({out1, remote});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // human_size is the same formatter the tool prints with, so the line is compared exactly. For
  // example, "shards: 3 files, " followed by the formatted byte total.
  EXPECT_EQ(line_of(r.out, "shards"), fmt::format("shards: {} files, {}", new_shards,
                                                  human_size(new_bytes))) << r.out;
  EXPECT_EQ(line_of(r.out, "boot.qma"), "boot.qma: unchanged") << r.out;
  EXPECT_TRUE(line_of(r.out, "catalogs").starts_with(
      fmt::format("catalogs: {} file{},", changed_catalogs, changed_catalogs == 1 ? "" : "s")))
      << r.out;
  EXPECT_TRUE(line_of(r.out, "manifest.json").starts_with("manifest.json: 1 file,")) << r.out;
  // The summary line repeats the shards line after "sent ", so the two must agree.
  EXPECT_NE(r.out.find("sent " + line_of(r.out, "shards")), std::string::npos) << r.out;
  // The previous release's shards stay until a prune.
  expect_published(out1, remote, "copy", false);
  const ProcessResult check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;

  // The release it replaced, whole, under releases/.
  const std::string manifest0 = read_file(out0 + "/manifest.json");
  // 17 is the length of "generated_at": " including its quotes, colon and space. The 20 characters
  // after it are the value, which names the folder the replaced release is moved to under
  // releases/.
  const std::string generated_at = manifest0.substr(manifest0.find("\"generated_at\": \"") + 17, 20);
  const fs::path kept = fs::path(remote) / "releases" / generated_at;
  // The kept copy must be whole: manifest.json and every catalog byte for byte as revision 0 baked
  // them.
  EXPECT_EQ(read_file((kept / "manifest.json").string()), manifest0);
  for (const auto& entry : fs::directory_iterator(out0 + "/manifest")) {
    EXPECT_EQ(read_file((kept / "manifest" / entry.path().filename()).string()),
              read_file(entry.path().string()));
  }
}

// The files the schema 3 release baked into `out` names, manifest.json
// among them: a re-bake leaves the files of the one before beside them.
std::map<std::string, std::string> release_files(const std::string& out) {
  // The keys are the urls the manifest names, relative to out, plus manifest.json itself. Leftover
  // files of an earlier bake in the same folder are not included, so comparing this map with
  // tree(remote) shows that only named files are sent.
  const std::string manifest = read_file(out + "/manifest.json");
  const nlohmann::json doc = nlohmann::json::parse(manifest);
  std::map<std::string, std::string> files = {{"manifest.json", manifest}};
  // The boot pack's url starts the list. Each pack url and each namespace listing url follow, and
  // each file's content is read from the output.
  std::vector<std::string> urls = {doc["boot_pack"]["url"]};
  for (const auto& pack : doc["packs"]) urls.push_back(pack["url"]);
  for (const auto& listing : doc["namespaces"]) urls.push_back(listing["url"]);
  for (const std::string& url : urls) files[url] = read_file(out + "/" + url);
  return files;
}

// A schema 3 output re-baked in place, as a studio does: each release is
// one higher than the last and names most of the packs of the one before.
TEST_F(PublishTest, PublishesASchema3RevisionAndPrunesWhatItNoLongerNames) {
  const std::string out = path("out");
  // Schema 3, baked into out; the later re-bake into the same folder leaves revision 0's files
  // beside revision 1's.
  bake_sample_into(tmp_.path().string(), out, 0, "3");
  const auto release0 = release_files(out);
  const std::string manifest0 = release0.at("manifest.json");
  const std::string generated_at0 = generated_at_of(out);
  const std::string remote = path("remote");
  const ProcessResult first = publish({out, remote});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // An exact tree match (releases/ aside): the remote holds the release's files and nothing more.
  EXPECT_EQ(tree(remote), release0);
  const ProcessResult check0 = inspect_check(remote);
  EXPECT_EQ(check0.status, 0) << check0.out;
  const ProcessResult again = publish({out, remote});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(", already published\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("sent "), std::string::npos) << again.out;

  // Only packs named by release 1 and not by release 0 should be sent, and the count and bytes
  // below are derived the same way as for shards.
  bake_sample_into(tmp_.path().string(), out, 1, "3");
  const auto release1 = release_files(out);
  size_t new_packs = 0;
  uint64_t new_bytes = 0;
  for (const auto& [name, content] : release1) {
    if (!name.starts_with("packs/") || release0.contains(name)) continue;
    ++new_packs;
    new_bytes += content.size();
  }
  ASSERT_GT(new_packs, 0u);
  // The JSON dry-run plan is release 2 of schema 3. Its phases appear in this order, so the
  // previous release is set aside before the new manifest.json goes live.
  const ProcessResult json = publish({out, remote, "--json", "--dry-run"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json plan = nlohmann::json::parse(json.out);
  EXPECT_EQ(plan["release_number"], 2);
  EXPECT_EQ(plan["manifest_version"], 3);
  std::vector<std::string> phases;
  for (const auto& phase : plan["phases"]) phases.push_back(phase["name"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"packs", "boot pack", "catalogs",
                                              "previous release", "manifest.json"}));

  const ProcessResult next = publish({out, remote});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(line_of(next.out, "packs"),
            fmt::format("packs: {} file{}, {}", new_packs, new_packs == 1 ? "" : "s",
                        human_size(new_bytes)))
      << next.out;
  // For schema 3 only the old manifest.json (1 file) is moved, into releases/<generated_at of
  // release 1>/, and its size is what the line reports.
  EXPECT_EQ(line_of(next.out, "previous release"),
            fmt::format("previous release: 1 file, {} (to releases/{}/)",
                        human_size(manifest0.size()), generated_at0))
      << next.out;
  EXPECT_TRUE(line_of(next.out, "manifest.json").starts_with("manifest.json: 1 file,")) << next.out;
  EXPECT_NE(next.out.find(fmt::format(", replacing release 1, {}\n", generated_at0)),
            std::string::npos)
      << next.out;
  EXPECT_EQ(read_file(remote + "/releases/" + generated_at0 + "/manifest.json"), manifest0);
  const ProcessResult check1 = inspect_check(remote);
  EXPECT_EQ(check1.status, 0) << check1.out;
  EXPECT_NE(check1.out.find("manifest v3, release 2,"), std::string::npos) << check1.out;

  // Kept under releases/, release 1 keeps all its files; dropped, its own go.
  const ProcessResult kept = publish({"prune", remote, "--keep", "1", "--yes", "--min-age", "0"});
  ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
  EXPECT_NE(kept.out.find("0 unreferenced files"), std::string::npos) << kept.out;
  const ProcessResult pruned =
      publish({"prune", remote, "--keep", "0", "--yes", "--min-age", "0"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_EQ(tree(remote), release1);
  EXPECT_FALSE(fs::exists(fs::path(remote) / "releases" / generated_at0));
  const ProcessResult check2 = inspect_check(remote);
  EXPECT_EQ(check2.status, 0) << check2.out;
}

// The release a remote goes back to, whole: a publish of revision 0, then
// of revision 1, then a rollback to revision 0, in each links mode and
// schema, and with schema 3's paged index.
TEST_F(PublishTest, RollsBackToAKeptRelease) {
  struct Case {
    const char* schema;
    const char* links;
    const char* catalog_version = "2";
  };
  // The fourth case bakes with catalog version 3; the default is 2.
  for (const Case c : {Case{"2", "copy"}, Case{"2", "keep"}, Case{"3", "copy"}, Case{"3", "copy", "3"}}) {
    SCOPED_TRACE(fmt::format("schema {}, --links {}, catalog version {}", c.schema, c.links, c.catalog_version));
    const std::string name = fmt::format("{}{}{}", c.schema, c.links, c.catalog_version);
    const std::string dir = path(name);
    fs::create_directories(dir);
    const std::string out = dir + "/out", out0 = dir + "/out0", remote = dir + "/remote";
    bake_sample_into(dir, out, 0, c.schema, c.catalog_version);
    // copy_symlinks keeps links as links in the snapshot, so expect_published in keep mode can
    // compare link targets. out itself is re-baked in place and no longer holds revision 0.
    fs::copy(out, out0, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string manifest0 = read_file(out + "/manifest.json");
    const std::string generated_at0 = generated_at_of(out);
    ASSERT_EQ(publish({out, remote, "--links", c.links}).status, 0);
    bake_sample_into(dir, out, 1, c.schema, c.catalog_version);
    const std::string generated_at1 = generated_at_of(out);
    ASSERT_EQ(publish({out, remote, "--links", c.links}).status, 0);
    // A schema 3 release is addressed by its number ("1"), a schema 2 one by its generated_at.
    const std::string to = std::string(c.schema) == "3" ? "1" : generated_at0;

    const auto before = tree(remote);
    const ProcessResult dry =
        publish({"rollback", remote, "--to", to, "--links", c.links, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("dry run, nothing sent"), std::string::npos) << dry.out;
    // A dry run leaves the remote untouched, and in particular does not move the live release
    // under releases/.
    EXPECT_EQ(tree(remote), before);
    EXPECT_FALSE(fs::exists(fs::path(remote) / "releases" / generated_at1));

    const ProcessResult r = publish({"rollback", remote, "--to", to, "--links", c.links});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("replacing release "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(remote + "/manifest.json"), manifest0);
    // false: revision 1's shards remain on the remote after going back.
    expect_published(out0, remote, c.links, false);
    // The release it replaced is kept, to go forward again.
    EXPECT_TRUE(fs::exists(fs::path(remote) / "releases" / generated_at1 / "manifest.json"));
    const ProcessResult check = inspect_check(remote);
    EXPECT_EQ(check.status, 0) << check.out;
    if (std::string(c.schema) == "3") {
      EXPECT_NE(check.out.find("manifest v3, release 1,"), std::string::npos) << check.out;
    }
    // Going forward again names generated_at even for schema 3, so --to accepts a generated_at
    // there too.
    const ProcessResult forward =
        publish({"rollback", remote, "--to", generated_at1, "--links", c.links});
    ASSERT_EQ(forward.status, 0) << forward.out << forward.err;
    EXPECT_EQ(tree(remote).at("manifest.json"), read_file(out + "/manifest.json"));
  }
}

// Runs rclone for real, counting the runs.
class CountingRclone : public Rclone {
 public:
  // runs is mutable because run is const and the test holds a const instance.
  CountingRclone() : Rclone({}) {}
  RcloneResult run(const RcloneCall& call) const override {
    ++runs;
    return Rclone::run(call);
  }
  mutable int runs = 0;
};

// A schema 2 remote takes a schema 3 release over it, and goes back.
TEST_F(PublishTest, ASchema3ReleaseReplacesASchema2OneAndRollsBack) {
  const std::string out2 = bake_sample(0);
  const std::string out3 = path("out3");
  // The schema 3 bake goes into its own folder, so out2 still holds the schema 2 release to go
  // back to.
  bake_sample_into(tmp_.path().string(), out3, 1, "3");
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out2, remote}).status, 0);
  const ProcessResult up = publish({out3, remote});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  // Its catalogs, boot.qma and manifest.json.
  const auto catalogs = std::distance(fs::directory_iterator(out2 + "/manifest"), {});
  EXPECT_TRUE(line_of(up.out, "previous release")
                  .starts_with(fmt::format("previous release: {} files, ", catalogs + 2)))
      << up.out;
  ProcessResult check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("manifest v3, release 1,"), std::string::npos) << check.out;

  // Every convention path comes back, in a few rclone runs however many
  // there are: none for each catalog or convention path, and none for each
  // file of the kept release read.
  const CountingRclone rclone;
  // The rollback runs in-process through an RcloneStore here, so the number of rclone invocations
  // can be counted.
  RcloneStore store(rclone, remote);
  // The rollback prints its phase lines to stdout, which is captured so they can be parsed below.
  testing::internal::CaptureStdout();
  const ToolResult<void> back = rollback(store, {.remote = remote, .to = generated_at_of(out2)});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back.has_value()) << back.error().message();
  const std::string links = line_of(out, "sent convention paths");
  // stoul reads the digits after ": " and stops at the first non-digit, giving the number of
  // convention paths sent.
  const size_t copied = std::stoul(links.substr(links.find(": ") + 2));
  // More than 20 paths sent by at most 20 rclone runs shows the paths and the kept release's files
  // are handled in batches, not one run each.
  EXPECT_GT(copied, 20u) << out;
  EXPECT_LE(rclone.runs, 20) << out;
  expect_published(out2, remote, "copy", false);
  check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("manifest v2,"), std::string::npos) << check.out;
}

TEST_F(PublishTest, ARollbackRefusesWhatItCannotPutBackWhole) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out0, remote}).status, 0);
  ASSERT_EQ(publish({out1, remote}).status, 0);
  const std::string generated_at0 = generated_at_of(out0);
  const fs::path kept = fs::path(remote) / "releases" / generated_at0;
  const auto shards1 = shard_files(out1);
  std::string gone;
  // Any shard of revision 0 that revision 1 does not name will do; with map order this picks the
  // last one.
  for (const auto& [name, content] : shard_files(out0)) {
    if (!shards1.contains(name)) gone = name;
  }
  ASSERT_FALSE(gone.empty());
  // Every refusal exits 1, names its reason, and states that nothing was changed. The tree must be
  // identical afterwards, and the live release must not have been moved under releases/.
  auto expect_refused = [&](const std::string& message) {
    const auto before = tree(remote);
    const ProcessResult r = publish({"rollback", remote, "--to", generated_at0});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(tree(remote), before);
    EXPECT_FALSE(fs::exists(fs::path(remote) / "releases" / generated_at_of(out1)));
  };

  // Pruned content.
  fs::remove(fs::path(remote) / gone);
  expect_refused(fmt::format("Error: release {} cannot come back: 1 file the release names is "
                             "not on the remote ({})",
                             generated_at0, gone));
  // Put back, so the next case fails only on boot.qma.
  fs::copy_file(fs::path(out0) / gone, fs::path(remote) / gone);

  // A folder kept without boot.qma takes the live one only when it is the
  // release's.
  fs::remove(kept / "boot.qma");
  // The live boot.qma now differs from revision 0's, so there is nowhere to take the release's
  // boot pack from.
  write_file(remote + "/boot.qma", "not the release's boot pack");
  expect_refused(fmt::format("\"{}/boot.qma\" is not there, and the live boot.qma is not the "
                             "release's",
                             kept.string()));
  // With the live boot.qma equal to revision 0's, the same rollback is accepted even though the
  // kept folder still lacks one.
  fs::copy_file(fs::path(out0) / "boot.qma", fs::path(remote) / "boot.qma",
                fs::copy_options::overwrite_existing);
  const ProcessResult r = publish({"rollback", remote, "--to", generated_at0});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(remote + "/manifest.json"), read_file(out0 + "/manifest.json"));
  const ProcessResult check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;
}

// Runs rclone for real until the copy of `phase`, of which it sends the
// first half and then fails as an interrupted rclone would: a publish held
// and stopped in the middle of that phase.
class StoppingRclone : public Rclone {
 public:
  explicit StoppingRclone(std::string phase_flag) : Rclone({}), phase_flag_(std::move(phase_flag)) {}

  RcloneResult run(const RcloneCall& call) const override {
    // Only a "copy" call that carries the phase's distinguishing flag is interrupted; every other
    // call goes to the real rclone.
    const bool in_phase = !call.args.empty() && call.args[0] == "copy" &&
                          std::ranges::find(call.args, phase_flag_) != call.args.end();
    if (!in_phase) return Rclone::run(call);
    std::vector<std::string> lines;
    // Splits the input into newline-terminated lines, keeping each '\n'. Text after the last
    // newline is dropped.
    for (size_t at = 0, end; (end = call.input.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(call.input.substr(at, end - at + 1));
    }
    RcloneCall half = call;
    half.input.clear();
    // Sends the first half, rounding down. For example, 7 lines sends 3, and 1 line sends none, so
    // no rclone run at all.
    for (size_t i = 0; i < lines.size() / 2; ++i) half.input += lines[i];
    if (!half.input.empty()) Rclone::run(half);
    // Reports the failure after the half copy, whatever that run returned.
    return RcloneResult{.status = 128 + SIGTERM};
  }

 private:
  std::string phase_flag_;  // an argument only that phase's copy has
};

TEST_F(PublishTest, AnInterruptedPublishKeepsTheReleaseAndARerunCompletes) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  struct Case {
    const char* phase;
    const char* flag;
  };
  // --size-only is carried only by the shards copy and --links only by the convention paths copy,
  // so each flag picks one phase to interrupt.
  for (const Case c : {Case{"shards", "--size-only"}, Case{"convention paths", "--links"}}) {
    SCOPED_TRACE(c.phase);
    const std::string remote = path(fmt::format("remote-{}", c.flag));
    ASSERT_EQ(publish({out0, remote, "--links", "keep"}).status, 0);
    const std::string manifest0 = read_file(remote + "/manifest.json");

    const StoppingRclone stopping(c.flag);
    RcloneStore store(stopping, remote, true);
    const ToolResult<void> stopped = mosaicor::publish(
        store, {.output_dir = out1, .remote = remote, .links = LinksMode::kKeep});
    ASSERT_FALSE(stopped.has_value());
    EXPECT_NE(stopped.error().message().find(fmt::format("{} phase failed", c.phase)),
              std::string::npos)
        << stopped.error().message();
    // The interrupted publish never reached the manifest, so readers still see revision 0 whole.
    EXPECT_EQ(read_file(remote + "/manifest.json"), manifest0);

    // The real binary, run afterwards, completes the same release over the half-sent files.
    const ProcessResult rerun = publish({out1, remote, "--links", "keep"});
    ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
    expect_published(out1, remote, "keep", false);
    const ProcessResult check = inspect_check(remote);
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// rclone for real until the live manifest.json is written: of that it
// sends half, and then, as a publisher killed there, runs nothing more.
class KilledAtTheManifestRclone : public Rclone {
 public:
  KilledAtTheManifestRclone() : Rclone({}) {}

  RcloneResult run(const RcloneCall& call) const override {
    // After the kill, every further call fails as well, so nothing after that point runs.
    if (killed_) return RcloneResult{.status = 137};
    // Matches the upload, by rcat, of a hidden temporary name starting ".manifest.json.", which
    // holds the manifest before it replaces the live one.
    if (call.args[0] != "rcat" || call.paths[0].find("/.manifest.json.") == std::string::npos) {
      return Rclone::run(call);
    }
    RcloneCall half = call;
    // Half of the manifest's bytes are written under the temporary name before the process "dies".
    half.input.resize(call.input.size() / 2);
    Rclone::run(half);
    killed_ = true;
    return RcloneResult{.status = 137};
  }

 private:
  mutable bool killed_ = false;
};

// The names at the top of `dir` that a write left under a temporary name.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only names that is_temporary_path recognises count, so ordinary files at the top of the
    // remote are ignored.
    if (is_temporary_path(entry.path().filename().string())) {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

TEST_F(PublishTest, AKillAtTheManifestWriteLeavesTheOldOneAndARerunRepairs) {
  const std::string out0 = bake_sample(0), out1 = bake_sample(1);
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out0, remote}).status, 0);
  const std::string manifest0 = read_file(remote + "/manifest.json");

  const KilledAtTheManifestRclone killed;
  RcloneStore store(killed, remote);
  testing::internal::CaptureStdout();
  // The publish must fail. Its printed progress is captured and discarded.
  ASSERT_FALSE(mosaicor::publish(store, {.output_dir = out1, .remote = remote}).has_value());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(remote + "/manifest.json"), manifest0);
  EXPECT_EQ(inspect_check(remote).status, 0);
  // This stand-in for the killed publisher removed its half-written
  // temporary itself; a real kill leaves it, as here.
  EXPECT_EQ(temporaries(remote), std::vector<std::string>{});
  // temporary_path produces the name form that is_temporary_path recognises, so this plants the
  // half-written leftover a real kill would leave.
  write_file(remote + "/" + temporary_path("manifest.json"), "{\"half");
  ASSERT_EQ(temporaries(remote).size(), 1u);

  // A rerun succeeds despite the leftover temporary and the dead publisher's lease.
  const ProcessResult rerun = publish({out1, remote});
  ASSERT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(read_file(remote + "/manifest.json"), read_file(out1 + "/manifest.json"));
  const ProcessResult check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;

  // The dead publisher's lease holds off a prune until it is broken; then
  // its leftovers go too.
  const std::vector<std::string> prune = {"prune", remote, "--keep", "1", "--yes", "--min-age", "0"};
  const ProcessResult held = publish(prune);
  // The killed in-process publish never released its lease under .mosaicor-leases/, so a prune
  // refuses with status 1.
  EXPECT_EQ(held.status, 1);
  EXPECT_NE(held.err.find("holds the remote"), std::string::npos) << held.err;
  std::vector<std::string> breaking = prune;
  breaking.push_back("--break-lease");
  const ProcessResult broken = publish(breaking);
  ASSERT_EQ(broken.status, 0) << broken.out << broken.err;
  // Breaking the lease reports and removes both the leftover temporary and the lease file.
  EXPECT_NE(broken.out.find("mosaicor-publish: leftover temporary .manifest.json."),
            std::string::npos)
      << broken.out;
  EXPECT_NE(broken.out.find("mosaicor-publish: broken lease .mosaicor-leases/publish-"),
            std::string::npos)
      << broken.out;
  EXPECT_EQ(temporaries(remote), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(remote + "/.mosaicor-leases"));
  EXPECT_EQ(inspect_check(remote).status, 0);
}

TEST_F(PublishTest, ReadersRacingPublishesNeverSeeAPartialManifest) {
  const std::string out0 = bake_sample(0), out1 = bake_sample(1);
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out0, remote}).status, 0);
  const std::set<std::string> whole = {read_file(out0 + "/manifest.json"),
                                       read_file(out1 + "/manifest.json")};
  std::atomic<bool> publishing = true;
  std::atomic<int> reads = 0;
  std::vector<std::string> seen_torn;
  // Reads manifest.json whole, over and over, until the publishes end. Any text that is neither
  // complete manifest is recorded, keeping at most 5. A failed open yields an empty text, which
  // also counts, so a moment with no manifest.json at all is caught too.
  std::thread reader([&] {
    while (publishing) {
      std::string text;
      const int fd = ::open((remote + "/manifest.json").c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[65536];
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      if (fd >= 0) ::close(fd);
      // seen_torn is touched only by this thread until join, so it needs no lock.
      if (!whole.contains(text) && seen_torn.size() < 5) seen_torn.push_back(text);
      ++reads;
    }
  });
  for (int i = 0; i < 4; ++i) {
    // Every other one puts the older bake back over the newer.
    const ProcessResult r = publish({i % 2 == 0 ? out1 : out0, remote, "--allow-older"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  publishing = false;
  reader.join();
  // At least one read must have happened, or an empty seen_torn would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(seen_torn, std::vector<std::string>{});
}

TEST_F(PublishTest, PruneDeletesExactlyTheShardsNoKeptReleaseNames) {
  // Three publishes leave revision 2 live and revisions 0 and 1 under releases/. With --keep 1 the
  // newest kept release, revision 1, stays.
  const std::vector<std::string> outs = {bake_sample(0), bake_sample(1), bake_sample(2)};
  const std::string remote = path("remote");
  for (const std::string& out : outs) {
    ASSERT_EQ(publish({out, remote, "--links", "keep"}).status, 0);
  }
  // With one kept release (revision 1), revision 0's own shards go.
  std::set<std::string> expected;
  const auto kept1 = shard_files(outs[1]), kept2 = shard_files(outs[2]);
  // Expected deletions are revision 0's shards that neither revision 1 nor revision 2 names.
  for (const auto& [name, content] : shard_files(outs[0])) {
    if (!kept1.contains(name) && !kept2.contains(name)) expected.insert(name);
  }
  ASSERT_FALSE(expected.empty());
  auto listed = [](const std::string& out) {
    std::set<std::string> shards;
    // "unreferenced " is 13 characters, so each name is taken from "shards/" up to the next space.
    // ++at moves past the match so the search continues.
    for (size_t at = 0; (at = out.find("unreferenced shards/", at)) != std::string::npos; ++at) {
      shards.insert(out.substr(at + 13, out.find(' ', at + 13) - at - 13));
    }
    return shards;
  };

  // Just sent, they are all younger than the default minimum age.
  const ProcessResult young = publish({"prune", remote, "--keep", "1", "--yes"});
  ASSERT_EQ(young.status, 0) << young.err;
  EXPECT_EQ(listed(young.out), std::set<std::string>{}) << young.out;
  EXPECT_NE(young.out.find("modified within --min-age 3600s, kept"), std::string::npos) << young.out;
  for (const std::string& shard : expected) EXPECT_TRUE(fs::exists(fs::path(remote) / shard));

  // The dry run lists exactly the expected shards yet deletes none of them.
  const ProcessResult dry =
      publish({"prune", remote, "--keep", "1", "--min-age", "0", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(listed(dry.out), expected);
  EXPECT_NE(dry.out.find("(kept: the current release and 1 of 2 releases under releases/)"),
            std::string::npos)
      << dry.out;
  for (const std::string& shard : expected) EXPECT_TRUE(fs::exists(fs::path(remote) / shard));

  const ProcessResult pruned =
      publish({"prune", remote, "--keep", "1", "--yes", "--min-age", "0"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(listed(pruned.out), expected);
  EXPECT_NE(pruned.out.find(fmt::format("deleted {} unreferenced files", expected.size())),
            std::string::npos)
      << pruned.out;
  // Run on the remote, shard_files finds the same layout as in an output.
  std::map<std::string, std::string> remaining = shard_files(remote);
  for (const std::string& shard : expected) EXPECT_FALSE(remaining.contains(shard));
  for (const std::string& out : {outs[1], outs[2]}) {
    // operator[] inserts an empty string for a missing shard, so a deleted shard shows up as a
    // content mismatch.
    for (const auto& [name, content] : shard_files(out)) EXPECT_EQ(remaining[name], content);
  }
  // Revision 0's folder under releases/ named what went; revision 1's stays.
  EXPECT_FALSE(fs::exists(fs::path(remote) / "releases" / generated_at_of(outs[0])));
  EXPECT_TRUE(fs::exists(fs::path(remote) / "releases" / generated_at_of(outs[1]) /
                         "manifest.json"));
  const ProcessResult check = inspect_check(remote);
  EXPECT_EQ(check.status, 0) << check.out;
}

// --json: one document on standard output, nothing else there, with the
// fields the text lines carry.
TEST_F(PublishTest, JsonOutputsAreOneDocumentEach) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  const std::string remote = path("remote");
  ASSERT_EQ(publish({out0, remote}).status, 0);
  const std::string gen0 = generated_at_of(out0), gen1 = generated_at_of(out1);
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, nlohmann::json>> fields;  // JSON pointer, value
  };
  // For schema 2 the phases are numbered 0 to 5. On the republish boot.qma is phase 2 with 0
  // files, since it is unchanged. The prune case finds one folder (revision 0's), keeps none, and
  // only lists it because --yes is absent.
  const Case cases[] = {
      {"a dry run of the next revision", MOSAICOR_PUBLISH_BIN, {out1, remote, "--json", "--dry-run"},
       {{"/release", gen1}, {"/replacing", gen0}, {"/already_published", false},
        {"/dry_run", true}, {"/published", false}, {"/phases/0/name", "shards"},
        {"/phases/5/name", "manifest.json"}, {"/phases/5/files", 1}}},
      {"the next revision", MOSAICOR_PUBLISH_BIN, {out1, remote, "--json"},
       {{"/release", gen1}, {"/published", true}, {"/phases/2/name", "boot.qma"},
        {"/phases/2/files", 0}}},
      {"the same again", MOSAICOR_PUBLISH_BIN, {out1, remote, "--json"},
       {{"/replacing", gen1}, {"/already_published", true}, {"/phases/0/files", 0}}},
      {"a prune listing", MOSAICOR_PUBLISH_BIN,
       {"prune", remote, "--keep", "0", "--min-age", "0", "--json"},
       {{"/current_release", gen1}, {"/releases_found", 1}, {"/releases_kept", nlohmann::json::array()},
        {"/release_folders/0", fmt::format("releases/{}/", gen0)}, {"/deleted", false}}},
      {"a check", MOSAICOR_INSPECT_BIN, {"check", remote, "--json"},
       {{"/location", remote}, {"/consistent", true}, {"/problems", nlohmann::json::array()},
        {"/manifest_version", 2}, {"/sample", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_process(c.program, c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With exceptions off, invalid JSON yields a discarded value instead of throwing. Requiring
    // all of stdout to parse means nothing else was printed there.
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    for (const auto& [pointer, value] : c.fields) {
      // Each pointer, such as "/phases/5/name", is looked up with contains first, so a missing
      // field fails with the full output shown.
      const nlohmann::json::json_pointer at(pointer);
      ASSERT_TRUE(doc.contains(at)) << pointer << " in " << r.out;
      EXPECT_EQ(doc.at(at), value) << pointer;
    }
  }
}

TEST_F(PublishTest, BadUsageAndFailedPhasesAreReported) {
  const std::string out = bake_spawn_world("out");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // A regular file, so "file/game" cannot be created as a folder; the failure surfaces when the
  // publish tries to take its lease.
  write_file(path("file"), "not a directory");
  // Status 2 marks usage errors, found before any remote is touched. Status 1 marks failures at
  // run time. The arguments after "--" are positional, yet "-x" is still refused as a remote.
  const Case cases[] = {
      {{out}, 2, "OUTPUT_DIR and REMOTE"},
      {{out, "--", "-x"}, 2, "a remote cannot start with '-'"},
      {{out, ":webdav,url='http://127.0.0.1:9':", "--links", "keep"}, 2,
       "--links keep needs a remote on a local file system"},
      {{"prune", path("r")}, 2, "--keep"},
      {{"prune", path("r"), "--keep", "1", "--dry-run", "--yes"}, 2, "--yes excludes --dry-run"},
      {{"rollback", path("r")}, 2, "--to"},
      {{"rollback", path("r"), "--to", "yesterday"}, 1,
       "Error: --to \"yesterday\" is neither a generated_at"},
      {{"rollback", path("r"), "--to", "7"}, 1, "Error: no release 7 is kept under"},
      {{out, path("file") + "/game"}, 1, "/.mosaicor-leases/publish-"},
      {{path("missing"), path("r")}, 1, "Error: read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult r = publish(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(PublishTest, ADamagedShardIsNeverSent) {
  const std::string out = bake_spawn_world("out");
  const auto shards = shard_files(out);
  ASSERT_FALSE(shards.empty());
  // The shard keeps its name but gets other content, so the check that content matches name must
  // stop the shards phase.
  write_file(out + "/" + shards.begin()->first, "torn");
  const std::string remote = path("remote");

  const ProcessResult r = publish({out, remote});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: shards phase failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the content does not match the name"), std::string::npos) << r.err;
  // Its lease came and went.
  EXPECT_EQ(tree(remote), (std::map<std::string, std::string>{}));
}

TEST_F(PublishTest, APublishRefusesAnOutputABakeHolds) {
  const std::string out = bake_spawn_world("out");
  // Takes the same exclusive, non-blocking lock a bake holds on its output dir. The lock is
  // released when held's descriptor is closed at scope end.
  const UniqueFd held(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  const ProcessResult r = publish({out, path("remote")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fmt::format("Error: output dir \"{}\" is in use by a bake", out)),
            std::string::npos)
      << r.err;
  // The refusal comes before anything is created at the remote.
  EXPECT_FALSE(fs::exists(path("remote")));
}

// Deletes one file of the remote just before the publish confirms its
// shards, as a prune running meanwhile would.
class PruningRclone : public Rclone {
 public:
  explicit PruningRclone(std::string victim) : Rclone({}), victim_(std::move(victim)) {}

  RcloneResult run(const RcloneCall& call) const override {
    // A --no-traverse lsjson is the listing that confirms the shards are on the remote, so the
    // victim is deleted just before it runs. Later calls of the same kind find nothing to remove.
    if (std::ranges::find(call.args, "--no-traverse") != call.args.end() &&
        call.args[0] == "lsjson") {
      fs::remove(victim_);
    }
    return Rclone::run(call);
  }

 private:
  std::string victim_;
};

TEST_F(PublishTest, AShardDeletedDuringAPublishStopsItBeforeTheManifest) {
  const std::string out = bake_spawn_world("out");
  const std::string remote = path("remote");
  const std::string shard = shard_files(out).begin()->first;
  const PruningRclone pruning(remote + "/" + shard);
  RcloneStore store(pruning, remote);
  const ToolResult<void> r = mosaicor::publish(store, {.output_dir = out, .remote = remote});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("manifest.json phase failed: 1 file the release names is not on the "
                        "remote ({}); manifest.json was not sent",
                        shard));
  // This was the first publish, so after the failure no manifest.json exists at all.
  EXPECT_FALSE(fs::exists(remote + "/manifest.json"));
}

TEST_F(PublishTest, WhatARemoteSendsIsBoundedAndNeverHangsAReader) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space, so this build runs
  // the cases without the limit: the caps must still refuse before reading.
  const std::optional<uint64_t> address_space;
#else
  // 2 << 30 bytes is a 2 GiB address-space cap on each child. Reading an 8 GiB manifest into
  // memory would fail under it, so the caps must refuse on size before any read.
  const std::optional<uint64_t> address_space = uint64_t{2} << 30;
#endif
  const std::string out = bake_spawn_world("out");
  struct Case {
    const char* name;
    std::function<void(const std::string& remote)> plant;
    const char* publish_error;  // for a publish, a dry run and a prune
    const char* check_error;    // in mosaicor-inspect check's output
  };
  const std::string manifest = read_file(out + "/manifest.json");
  const Case cases[] = {
      {"a sparse 8 GB manifest.json",
       [](const std::string& remote) {
         // resize_file makes a sparse 8 << 30 byte (8 GiB) file without writing its content, far
         // over the 67108864-byte (64 MiB) manifest cap.
         fs::resize_file(remote + "/manifest.json", uint64_t{8} << 30);
       },
       "manifest.json\" is larger than 67108864 bytes",
       "Error: \"manifest.json\" is larger than 67108864 bytes"},
      {"a sparse catalog over --max-catalog-bytes",
       [](const std::string& remote) {
         for (const auto& entry : fs::directory_iterator(remote + "/manifest")) {
           // Each catalog becomes 1 << 30 bytes (1 GiB), over the 268435456-byte (256 MiB) catalog
           // cap.
           fs::resize_file(entry.path(), uint64_t{1} << 30);
         }
       },
       "is larger than 268435456 bytes", "is larger than 268435456 bytes"},
      {"manifest.json as a FIFO",
       [](const std::string& remote) {
         fs::remove(remote + "/manifest.json");
         // A FIFO with no writer would block any reader forever, so it must be refused by file
         // type before it is opened for reading. ASSERT here returns only from the lambda.
         ASSERT_EQ(::mkfifo((remote + "/manifest.json").c_str(), 0644), 0);
       },
       "manifest.json\": is not a regular file", "Error: read \"manifest.json\": is not a regular file"},
      {"a catalog as a FIFO",
       [](const std::string& remote) {
         const fs::path catalog = fs::directory_iterator(remote + "/manifest")->path();
         fs::remove(catalog);
         ASSERT_EQ(::mkfifo(catalog.c_str(), 0644), 0);
       },
       "is not a regular file", "is not a regular file"},
      {"a namespace listed twice",
       [&manifest](const std::string& remote) {
         std::string twice = manifest;
         // 15 is the length of "namespaces": [, so at is the first character of the first entry.
         // Copying from there through the next comma and inserting it in front lists that entry
         // twice.
         const size_t at = twice.find("\"namespaces\": [") + 15;
         const size_t end = twice.find(',', at);
         twice.insert(at, twice.substr(at, end - at + 1));
         write_file(remote + "/manifest.json", twice);
       },
       "is listed more than once", "is listed more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, giving each case a fresh remote.
    const std::string remote = path(fmt::format("remote-{}", &c - cases));
    ASSERT_EQ(publish({out, remote}).status, 0);
    c.plant(remote);
    // The dry run, the publish and the prune all read the remote first, so each must fail with
    // status 1 and an "Error: " message naming the planted problem.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{out, remote, "--dry-run"}, {out, remote},
          {"prune", remote, "--keep", "1"}}) {
      const ProcessResult r = publish(args, {.address_space_bytes = address_space});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
      EXPECT_NE(r.err.find(c.publish_error), std::string::npos) << r.err;
    }
    const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, {"check", remote},
                                            {.address_space_bytes = address_space});
    EXPECT_EQ(check.status, 1);
    // The check's report is searched in stdout and stderr together.
    EXPECT_NE((check.out + check.err).find(c.check_error), std::string::npos)
        << check.out << check.err;
  }
}

}  // namespace
}  // namespace mosaicor
