// The schema 3 bake end to end: sample worlds baked into packs and checked
// from the directory and over nginx, re-bakes that keep packs, kills.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bake/input_bundle.h"
#include "bake/pack_order.h"
#include "client/directory_transport.h"
#include "client/pack_reader.h"
#include "common/file_io.h"
#include "common/testing/file_contents.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/qma_fixtures.h"
#include "manifest/digest.h"
#include "manifest/index_pages.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each test gets a fresh tmp_ holding sample worlds generated on demand and a single out tree that
// successive bakes write over.
class BakeV3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers run as an unprivileged user and must reach the tree.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }

  // Generates a sample world with seed 3, cached by directory name (scale and revision, e.g.
  // "small0"). A later call with the same arguments reuses the directory without running the
  // generator again, so revisions 0 and 1 differ only in --revision. A failed generation is
  // recorded, but the path is still returned.
  std::string world(const std::string& scale, const std::string& revision) {
    const std::string dir = tmp_.file(scale + revision);
    if (!fs::exists(dir)) {
      const ProcessResult r = run_process(
          MOSAICOR_SAMPLE_BIN, {dir, "--scale", scale, "--seed", "3", "--revision", revision});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return dir;
  }
  fs::path out() const { return tmp_.path() / "out"; }

  // The three dat files of a world as inputs; only the manifest version selects schema 3.
  std::vector<std::string> bake_args(const std::string& dir) const {
    return {"--eor-portal", dir + "/client_portal.dat", "--eor-cell", dir + "/client_cell_1.dat",
            "--eor-local", dir + "/client_local_English.dat", "--output", out().string(),
            "--manifest-version", "3"};
  }
  // Bakes, then checks the tree (run_mosaicor runs `check` on success).
  void bake(const std::string& dir) {
    const ProcessResult r = run_mosaicor(bake_args(dir));
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Only the names of the files in packs/, so comparing sets between bakes shows which packs were
  // kept, added or removed.
  std::set<std::string> packs() const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(out() / "packs")) names.insert(item.path().filename());
    return names;
  }
  ManifestV3 manifest() const {
    auto text = read_whole_file((out() / "manifest.json").string());
    EXPECT_TRUE(text.has_value());
    auto parsed = parse_manifest_v3(*text);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return *parsed;
  }

  TempDir tmp_;
};

TEST_F(BakeV3Test, EachSampleWorldBakesAndChecksFromTheDirectoryAndOverNginx) {
  for (const char* scale : {"tiny", "small"}) {
    SCOPED_TRACE(scale);
    // Cleared for each scale, so each bake starts from nothing and must be release 1.
    fs::remove_all(out());
    bake(world(scale, "0"));
    const ManifestV3 m = manifest();
    EXPECT_EQ(m.release, 1u);
    EXPECT_FALSE(m.packs.empty());
    // nginx serves out(); the second path is the server's own directory, one per scale so the two
    // runs share nothing.
    auto origin = NginxOrigin::start(out(), tmp_.path() / (std::string("nginx-") + scale));
    ASSERT_NE(origin, nullptr);
    // Checked twice over HTTP: once in full and once with --sample 50.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--sample", "50"}}) {
      std::vector<std::string> args = {"check", origin->url()};
      args.insert(args.end(), extra.begin(), extra.end());
      const ProcessResult checked = run_process(MOSAICOR_INSPECT_BIN, args);
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
      EXPECT_NE(checked.out.find("manifest v3, release 1"), std::string::npos) << checked.out;
    }
  }
}

TEST_F(BakeV3Test, AResourceOverThePackEntryCapIsRefused) {
  QmaFileBuilder qma;
  // Compressed, so the input stays small while the resource is one byte over the cap. The expected
  // message puts the cap at 268435456 bytes, so the resource is 268435457.
  qma.add_compressed("eor/portal", 0x01000001, std::vector<uint8_t>(kMaxPackEntrySize + 1, 0));
  const std::string input = tmp_.file("huge.qma");
  write_file(input, qma.build());
  const ProcessResult r = run_process(
      MOSAICOR_BIN, {"--input", input, "--output", out().string(), "--manifest-version", "3"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("a resource of 268435457 bytes does not fit a pack entry (at most "
                       "268435456)"),
            std::string::npos)
      << r.err;
  // The refusal comes before manifest.json is written.
  EXPECT_FALSE(fs::exists(out() / "manifest.json"));
}

TEST_F(BakeV3Test, TheTreeIsTheSameWhateverTheNumberOfThreads) {
  // Small packs, so that many pack boundaries fall where the threads'
  // batches meet.
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    fs::remove_all(out());
    std::vector<std::string> args = bake_args(world("small", "0"));
    // A 65536-byte pack size makes many small packs, and 1 versus 3 threads moves where each
    // thread's batch ends.
    args.insert(args.end(), {"--threads", threads, "--pack-size", "65536"});
    const ProcessResult r = run_mosaicor(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> files;
    // Every regular file, byte for byte, keyed by its path below out.
    for (const auto& item : fs::recursive_directory_iterator(out())) {
      if (!item.is_regular_file()) continue;
      auto bytes = read_whole_file(item.path().string());
      ASSERT_TRUE(bytes.has_value());
      files[fs::relative(item.path(), out()).string()] = std::move(*bytes);
    }
    // The manifest differs only in when it was made.
    ManifestV3 m = manifest();
    // generated_at is the only field allowed to differ, so it is cleared and the manifest is
    // rendered again before comparison.
    m.generated_at.clear();
    files["manifest.json"] = *render_manifest_v3(m);
    EXPECT_GT(m.packs.size(), 10u);
    // out was removed before each bake, so every pack is written and none is kept.
    EXPECT_NE(r.out.find(fmt::format("manifest v3, {} packs ({} written, 0 kept), ", m.packs.size(),
                                     m.packs.size())),
              std::string::npos)
        << r.out;
    // The first run is the reference; the second must match it file for file.
    if (first.empty()) {
      first = std::move(files);
    } else {
      EXPECT_EQ(files, first);
    }
  }
}

TEST_F(BakeV3Test, ReBakesKeepPacksAndARevisionWritesOnlyNewOnes) {
  bake(world("small", "0"));
  const std::set<std::string> first = packs();
  // The same world again: the same packs, a new release number, and the earlier manifest kept as
  // releases/1.json.
  bake(world("small", "0"));
  EXPECT_EQ(packs(), first);
  EXPECT_EQ(manifest().release, 2u);
  EXPECT_TRUE(fs::exists(out() / "releases" / "1.json"));

  // Revision 1 may add one or two packs but must remove none.
  bake(world("small", "1"));
  const std::set<std::string> second = packs();
  size_t added = 0;
  for (const std::string& name : second) added += first.contains(name) ? 0 : 1;
  EXPECT_GE(added, 1u);
  EXPECT_LE(added, 2u);
  // Everything before stays on disk for the releases that name it.
  for (const std::string& name : first) EXPECT_TRUE(second.contains(name)) << name;
  EXPECT_EQ(manifest().release, 3u);

  // Pruning down to the current release leaves exactly what it names.
  const ProcessResult pruned =
      run_process(MOSAICOR_INSPECT_BIN, {"prune", out().string(), "--keep", "1", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  const ManifestV3 current = manifest();
  std::set<std::string> named;
  // The URL's file name, to compare with packs(), which lists names only.
  for (const PublishedFile& pack : current.packs) named.insert(fs::path(pack.url).filename());
  EXPECT_EQ(packs(), named);
  EXPECT_TRUE(fs::is_empty(out() / "releases"));
  const ProcessResult checked = run_process(MOSAICOR_INSPECT_BIN, {"check", out().string()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(BakeV3Test, CatalogVersion3IsAnIndexReadInPartsThatARevisionChangesLittle) {
  auto bake_index = [&](const std::string& revision) {
    std::vector<std::string> args = bake_args(world("small", revision));
    args.insert(args.end(), {"--catalog-version", "3"});
    const ProcessResult r = run_mosaicor(args);  // checks the tree too
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // Paths below out of every regular file, to find what a later bake added.
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(out())) {
      if (item.is_regular_file()) names.insert(fs::relative(item.path(), out()).string());
    }
    return names;
  };
  bake_index("0");
  const ManifestV3 first = manifest();
  // The first bake with catalog version 3 has an index head, no per-namespace list and no delta,
  // since there is no earlier release.
  EXPECT_EQ(first.catalog_version, 3u);
  EXPECT_TRUE(first.namespaces.empty());
  ASSERT_TRUE(first.index.has_value());
  EXPECT_FALSE(first.index_delta.has_value());
  const std::set<std::string> before = files();

  // Unchanged: the same head and packs; a delta that changes nothing.
  bake_index("0");
  const ManifestV3 same = manifest();
  EXPECT_EQ(same.index, first.index);
  EXPECT_EQ(same.packs, first.packs);
  EXPECT_TRUE(same.index_delta.has_value());

  bake_index("1");
  const ManifestV3 next = manifest();
  ASSERT_TRUE(next.index_delta.has_value());
  // Files new since the first bake, leaving out the manifest and the delta files, which every bake
  // rewrites; a revision may add at most ten.
  std::vector<std::string> added;
  for (const std::string& name : files()) {
    if (!before.contains(name) && name != "manifest.json" && !name.starts_with("manifest/index-delta.")) {
      added.push_back(name);
    }
  }
  EXPECT_LE(added.size(), 10u) << ::testing::PrintToString(added);

  // The head and the delta list what they name.
  for (const PublishedFile* file : {&*next.index, &*next.index_delta}) {
    const ProcessResult listed = run_process(MOSAICOR_INSPECT_BIN, {"catalog", (out() / file->url).string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(file == &*next.index ? "eor/cell 0x" : "head "), std::string::npos) << listed.out;
  }

  // A walking client learns what a landblock needs from the landblock's
  // page and the closure pages it names: what the bake's pack order walks.
  {
    // Builds the revision-1 bundle the bake read and walks landblock 0xA9B4's closure as the pack
    // order does; positions index bundle->entries in iteration order.
    MosaicorOptions inputs;
    const std::string w = world("small", "1");
    inputs.eor_portal = w + "/client_portal.dat";
    inputs.eor_cell = w + "/client_cell_1.dat";
    inputs.eor_local = w + "/client_local_English.dat";
    auto bundle = read_input_bundle(inputs);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
    LandblockClosure closure(*bundle);
    std::vector<size_t> positions;
    closure.append(0xA9B4, positions);
    std::set<std::pair<std::string, uint32_t>> expected;
    for (size_t p : positions) {
      const ResourceKey& key = bundle->entries.begin()[static_cast<std::ptrdiff_t>(p)].first;
      expected.emplace(std::string(key.label()), key.file_id);
    }
    auto transport = DirectoryTransport::open(out().string());
    ASSERT_TRUE(transport.has_value());
    auto reader = PackReader::open(**transport);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    auto needs = reader->landblock_needs(0xA9B4);
    ASSERT_TRUE(needs.has_value()) << needs.error().message();
    std::set<std::pair<std::string, uint32_t>> listed;
    for (const ResourceId& id : *needs) listed.emplace(id.label, id.file_id);
    EXPECT_EQ(listed, expected);
    // Finding the needs took at least three index reads (the head, the landblock's page, closure
    // pages); fetching them must add none.
    const uint64_t index_requests = reader->index_requests();
    EXPECT_GE(index_requests, 3u) << "the head, the landblock's page, closure pages";
    auto fetched = reader->fetch_many(*needs);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(reader->index_requests(), index_requests) << "what the pages listed costs nothing more to locate";
    // Landblock 0x0101 is not in the sample world, so asking for its needs fails.
    EXPECT_FALSE(reader->landblock_needs(0x0101).has_value());

    // A returning player whose cache holds what release 2 showed it: the
    // delta and the patches of the pages it holds that changed, no page.
    auto text = read_whole_file((out() / "releases" / "2.json").string());
    ASSERT_TRUE(text.has_value());
    auto before = parse_manifest_v3(*text);
    ASSERT_TRUE(before.has_value()) << before.error();
    IndexObjectCache cache;
    // The old reader, working from release 2's manifest, fills the shared cache; the returning
    // reader then sees the current manifest with that cache.
    PackReader old_reader(**transport, *before);
    old_reader.keep_index_in(&cache);
    ASSERT_TRUE(old_reader.landblock_needs(0xA9B4).has_value());
    PackReader returning(**transport, next);
    returning.keep_index_in(&cache);
    auto again = returning.landblock_needs(0xA9B4);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *needs);
    // The returning reader needs at most two index reads and fewer index bytes than the cold
    // reader above.
    EXPECT_LE(returning.index_requests(), 2u) << "the delta, and the patches in one round";
    EXPECT_LT(returning.index_bytes(), reader->index_bytes());
  }

  // A client finds any resource through the head and one page.
  const std::string got = tmp_.file("got");
  // Fetches one eor/cell resource into a file, which must not be empty.
  const ProcessResult get = run_process(MOSAICOR_INSPECT_BIN, {"get", out().string(), "eor/cell", "0xA9B4FFFE", "-o", got});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_GT(fs::file_size(got), 0u);
  auto origin = NginxOrigin::start(out(), tmp_.path() / "nginx-index");
  ASSERT_NE(origin, nullptr);
  const ProcessResult checked = run_process(MOSAICOR_INSPECT_BIN, {"check", origin->url()});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // A damaged page that the delta patches is the page's problem (and its
  // pack's), not the delta's as well.
  {
    // Reads and decodes the index head file a manifest names.
    auto head_of = [&](const ManifestV3& m) {
      auto text = read_whole_file((out() / m.index->url).string());
      EXPECT_TRUE(text.has_value());
      auto head = decode_index_head(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
      EXPECT_TRUE(head.has_value()) << head.error();
      return *head;
    };
    auto text = read_whole_file((out() / "releases" / "2.json").string());
    ASSERT_TRUE(text.has_value());
    // Page digests from release 2's head; the loop below picks a page of the current head that is
    // not among them (the last such page it meets).
    std::set<DigestPrefix> before;
    for (const HeadNamespace& ns : head_of(*parse_manifest_v3(*text)).namespaces) {
      for (const PageListing& listing : ns.pages) before.insert(listing.page.digest);
    }
    const IndexHead head = head_of(next);
    const PageRef* changed = nullptr;
    for (const HeadNamespace& ns : head.namespaces) {
      for (const PageListing& listing : ns.pages) {
        if (!before.contains(listing.page.digest)) changed = &listing.page;
      }
    }
    ASSERT_NE(changed, nullptr);
    // The page's place.pack indexes head.packs; the published pack is found by comparing its
    // sha256 prefix with that name.
    const DigestPrefix& pack_name = head.packs[changed->place.pack];
    auto pack = std::find_if(next.packs.begin(), next.packs.end(), [&](const PublishedFile& p) {
      return parse_digest_prefix(p.sha256) == pack_name;
    });
    ASSERT_NE(pack, next.packs.end());
    std::string bytes = read_file(out() / pack->url);
    // XOR with 0x55 changes one byte in the middle of the page's stored bytes and leaves the file
    // length as it was.
    bytes[changed->place.offset + changed->place.stored_length / 2] ^= 0x55;
    write_file(out() / pack->url, bytes);
    const ProcessResult damaged = run_process(MOSAICOR_INSPECT_BIN, {"check", out().string()});
    // check must fail, name the damaged pack and not name the delta.
    EXPECT_EQ(damaged.status, 1) << damaged.out << damaged.err;
    EXPECT_NE(damaged.out.find(pack->url), std::string::npos) << damaged.out;
    EXPECT_EQ(damaged.out.find(next.index_delta->url), std::string::npos) << damaged.out;
  }
}

// Killed at any moment, the tree is still the one its manifest describes:
// every other name is new or immutable, and manifest.json is renamed last.
TEST_F(BakeV3Test, KilledBakesLeaveACheckableTree) {
  // Two bakes of the same arguments, one per revision. The first builds the tree; the timed second
  // gives the length of a full re-bake that changes the tree.
  const std::vector<std::string> worlds[] = {bake_args(world("small", "0")), bake_args(world("small", "1"))};
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[0]).status, 0);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[1]).status, 0);
  const Clock::duration full = Clock::now() - start;

  // Kills spread over a whole re-bake, alternating the worlds so that each
  // interrupted bake would change the tree.
  constexpr int kKills = 8;
  for (int i = 0; i < kKills; ++i) {
    // The delay is full × (2k+1)/16 with k = 3i mod 8. For i = 0..7, k runs 0, 3, 6, 1, 4, 7, 2,
    // 5, so the kills land at the midpoints of all eight equal slices of a bake: 1/16, 7/16,
    // 13/16, 3/16, and so on.
    const Clock::duration delay = full * (2 * ((i * 3) % kKills) + 1) / (2 * kKills);
    SCOPED_TRACE(i);
    // Worlds alternate, so each killed bake would have changed the tree left by the run before it.
    BackgroundProcess bake(MOSAICOR_BIN, worlds[i % 2]);
    std::this_thread::sleep_for(delay);
    // SIGKILL cannot be caught, so the bake gets no chance to tidy up.
    bake.signal(SIGKILL);
    bake.wait();
    const ProcessResult checked = run_process(MOSAICOR_INSPECT_BIN, {"check", out().string()});
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
  }
  // After one complete bake, no .mosaicor-tmp- entry may remain at out's top level, including any
  // the killed bakes left there.
  ASSERT_EQ(run_process(MOSAICOR_BIN, worlds[0]).status, 0);
  for (const auto& item : fs::directory_iterator(out())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".mosaicor-tmp-")) << item.path();
  }
}

}  // namespace
}  // namespace mosaicor
