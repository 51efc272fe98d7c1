// The schema 1 bake through the built binary: the output tree file by file,
// the manifest's exact text and the summary line.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"
#include "dat/testing/spawn_world.h"
#include "dat/testing/world_files.h"
#include "manifest/digest.h"
#include "common/bytes.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using spawn_world::Entry;

// Copies the text one char per byte, with no terminator, so a digest of the result covers exactly
// the visible characters.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Digests of the tiny input's contents.
constexpr char kLandblockSha[] = "e8b6ff4cb1be7b75fbb653a1d344302b68e69f8be649d8fedd1da405cc180300";
constexpr char kCellTwoSha[] = "efb61a7d7b973572957cccc6940cdcfafd9662a699b2233bf0ab67d313ed5059";
// The shard of eor/local's empty resource: the manifest gives it size 0 and the test expects an
// empty file under this name.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Both eor/portal:0x01000099 and quillmarsh/core:0x00000005 hold "twice", so two manifest members
// share this one shard file.
constexpr char kTwiceSha[] = "dc8ffdbf2736dbdf39508017ac594e0d069f3eee9b0f29ece256aa7d831f9ef6";
constexpr char kSeedSha[] = "19b25856e1c150ca834cffc8b59b23adbd0ec0389e58eb22b3b64768098d002b";

// An archive with a label that extends another (eor/cell2), an empty
// resource and one content under two keys; a portal DAT (iteration 7) with
// one seed of the boot pack.
const std::vector<Entry> kArchive = {
    {"eor/cell", 0xA9B4FFFF, bytes_of("landblock")},
    {"eor/cell2", 0x00000001, bytes_of("cell two")},
    {"eor/local", 0x23000001, {}},
    {"eor/portal", 0x01000099, bytes_of("twice")},
    {"quillmarsh/core", 0x00000005, bytes_of("twice")},
};
// Written with iteration 7 in SetUp, which is where portal_dat_iteration 7 comes from; no cell or
// local DAT is given, so those iterations read 0.
const std::vector<Entry> kPortalDat = {{"eor/portal", 0x0E000002, bytes_of("seed")}};

// Compared after the test substitutes the three angle-bracket placeholders. Shard keys appear
// sorted: "eor/cell2:…" comes before "eor/cell:…" because '2' sorts below ':'.
constexpr char kExpectedManifest[] = R"({
  "version": 1,
  "generated_at": "<time>",
  "source": {
    "portal_dat_iteration": 7,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  },
  "boot_pack": {
    "url": "boot.qma",
    "size": <boot size>,
    "sha256": "<boot sha256>",
    "covers": [
      "eor/cell:0xA9B4FFFF",
      "eor/portal:0x0E000002"
    ]
  },
  "shards": {
    "eor/cell2:0x00000001": {
      "sha256": "efb61a7d7b973572957cccc6940cdcfafd9662a699b2233bf0ab67d313ed5059",
      "size": 8,
      "url": "shards/efb61a7d7b973572957cccc6940cdcfafd9662a699b2233bf0ab67d313ed5059.bin"
    },
    "eor/cell:0xA9B4FFFF": {
      "sha256": "e8b6ff4cb1be7b75fbb653a1d344302b68e69f8be649d8fedd1da405cc180300",
      "size": 9,
      "url": "shards/e8b6ff4cb1be7b75fbb653a1d344302b68e69f8be649d8fedd1da405cc180300.bin"
    },
    "eor/local:0x23000001": {
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "size": 0,
      "url": "shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"
    },
    "eor/portal:0x01000099": {
      "sha256": "dc8ffdbf2736dbdf39508017ac594e0d069f3eee9b0f29ece256aa7d831f9ef6",
      "size": 5,
      "url": "shards/dc8ffdbf2736dbdf39508017ac594e0d069f3eee9b0f29ece256aa7d831f9ef6.bin"
    },
    "eor/portal:0x0E000002": {
      "sha256": "19b25856e1c150ca834cffc8b59b23adbd0ec0389e58eb22b3b64768098d002b",
      "size": 4,
      "url": "shards/19b25856e1c150ca834cffc8b59b23adbd0ec0389e58eb22b3b64768098d002b.bin"
    },
    "quillmarsh/core:0x00000005": {
      "sha256": "dc8ffdbf2736dbdf39508017ac594e0d069f3eee9b0f29ece256aa7d831f9ef6",
      "size": 5,
      "url": "shards/dc8ffdbf2736dbdf39508017ac594e0d069f3eee9b0f29ece256aa7d831f9ef6.bin"
    }
  }
})";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes just past the inserted text, so a replacement that itself contains `from`
  // is not scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class BakeV1Test : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts from the same tiny archive and portal DAT in its
  // own temporary directory.
  void SetUp() override {
    write_world_qma(tmp_.file("tiny.qma"), kArchive);
    write_world_dat(tmp_.file("tiny.dat"), kPortalDat, kPortalLabel, 7);
  }

  // Always passes schema 1 and the portal DAT; `archive` names a file in tmp_, so
  // changed_archive's result can be passed straight in.
  ProcessResult bake(const std::string& out, const RunOptions& options = {},
                     const std::string& archive = "tiny.qma") const {
    return run_mosaicor({"--input", tmp_.file(archive), "--eor-portal", tmp_.file("tiny.dat"),
                         "--output", out, "--manifest-version", "1"},
                        options);
  }

  // The tiny input with the eor/cell2 content changed, so that a second bake
  // publishes a different manifest.
  std::string changed_archive() const {
    std::vector<Entry> changed = kArchive;
    // Index 1 is eor/cell2; only its bytes change, so the shard and cover counts stay 6 and 2.
    changed[1].bytes = bytes_of("cell two, changed");
    write_world_qma(tmp_.file("changed.qma"), changed);
    return "changed.qma";
  }

  // The separator is an em dash, and the output path is printed inside double quotes.
  static std::string done_line(const std::string& out, int shards, int covers) {
    return "mosaicor: done \u2014 manifest v1, " + std::to_string(shards) + " unique shards, " +
           std::to_string(covers) + " boot covers, manifest.json at \"" + out +
           "/manifest.json\"\n";
  }

  TempDir tmp_;
};

constexpr char kStartLine[] = "mosaicor: starting (manifest v1)...\n";

TEST_F(BakeV1Test, WritesTheOutputTreeAndManifestFileByFile) {
  const std::string out = tmp_.file("out");
  const ProcessResult r = bake(out);
  ASSERT_EQ(r.status, 0) << r.err;
  // Unique shards counts the members of `shards`, not the files written.
  EXPECT_EQ(r.out, kStartLine + done_line(out, 6, 2));
  EXPECT_EQ(r.err, "");

  // Exactly these three names, so a leftover temporary at the top level fails the test.
  EXPECT_EQ(names_in(out), (std::set<std::string>{"boot.qma", "manifest.json",
                                                  "shards"}));

  // One file per distinct content, named by its digest, holding the bytes.
  const std::map<std::string, std::string> shards = {
      {kLandblockSha, "landblock"}, {kCellTwoSha, "cell two"}, {kEmptySha, ""},
      {kTwiceSha, "twice"},         {kSeedSha, "seed"},
  };
  // Comparing the whole name set proves no extra shard was written: five files serve six members.
  std::set<std::string> shard_names;
  for (const auto& [sha, content] : shards) {
    shard_names.insert(sha + ".bin");
    EXPECT_EQ(read_file(out + "/shards/" + sha + ".bin"), content) << sha;
  }
  EXPECT_EQ(names_in(out + "/shards"), shard_names);

  const std::string boot = read_file(out + "/boot.qma");
  ASSERT_FALSE(boot.empty());
  const std::string expected =
      replace_all(replace_all(kExpectedManifest, "<boot size>", std::to_string(boot.size())),
                  "<boot sha256>", sha256_hex(as_bytes(boot)));
  // Only a UTC timestamp to the second with a trailing Z is masked; any other form leaves the text
  // unequal to the expectation.
  const std::regex timestamp(R"("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  EXPECT_EQ(std::regex_replace(read_file(out + "/manifest.json"), timestamp,
                               R"("generated_at": "<time>")"),
            expected);
}

// No portal DAT is given here, so the boot pack has no seed to cover.
TEST_F(BakeV1Test, EmptyArchivePublishesNoShardsAndNoCovers) {
  write_world_qma(tmp_.file("empty.qma"), {});
  const std::string out = tmp_.file("out");
  const ProcessResult r =
      run_mosaicor({"--input", tmp_.file("empty.qma"), "--output", out, "--manifest-version", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStartLine + done_line(out, 0, 0));
  const std::string manifest = read_file(out + "/manifest.json");
  // The empty object must sit on its own line directly before the closing brace, pinning both
  // formatting and position.
  EXPECT_NE(manifest.find("\n  \"shards\": {}\n}"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"covers\": []"), std::string::npos) << manifest;
  // The shards directory is still created, even with nothing to put in it.
  EXPECT_TRUE(fs::is_empty(out + "/shards"));
}

TEST_F(BakeV1Test, SecondBakeIntoTheSameDirectoryRewritesItsShards) {
  const std::string out = tmp_.file("out");
  ASSERT_EQ(bake(out).status, 0);
  const std::string damaged = out + "/shards/" + kLandblockSha + ".bin";
  // Longer than "landblock", so the later check also proves the rewrite truncates rather than
  // overwriting in place.
  write_file(damaged, "damaged, and longer than the shard itself");
  write_file(out + "/shards/unrelated.bin", "left alone");

  const ProcessResult r = bake(out, {}, changed_archive());
  ASSERT_EQ(r.status, 0) << r.err;
  // The counts stay 6 and 2 because the changed content replaces one member without adding any.
  EXPECT_EQ(r.out, kStartLine + done_line(out, 6, 2));

  const auto manifest = nlohmann::json::parse(read_file(out + "/manifest.json"));
  EXPECT_EQ(manifest["shards"]["eor/cell2:0x00000001"]["sha256"],
            sha256_hex(bytes_of("cell two, changed")));
  // A damaged shard that the new manifest still names is rewritten with its right bytes.
  EXPECT_EQ(read_file(damaged), "landblock");
  // Files the new manifest does not name stay.
  EXPECT_EQ(read_file(out + "/shards/" + kCellTwoSha + ".bin"), "cell two");
  EXPECT_EQ(read_file(out + "/shards/unrelated.bin"), "left alone");
}

}  // namespace
}  // namespace mosaicor
