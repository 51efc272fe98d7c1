// The publish plan, prune's classification and the release reader, run
// in-process against remotes held in memory.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/human_size.h"
#include "client/memory_transport.h"
#include "common/bytes.h"
#include "manifest/catalog.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/manifest_v2.h"
#include "manifest/manifest_v3.h"
#include "publish/memory_store.h"
#include "publish/prune.h"
#include "publish/publish_plan.h"
#include "publish/remote_lease.h"
#include "publish/release.h"

namespace mosaicor {
namespace {

// One resource: its namespace, file id, and a byte standing for its digest.
struct Resource {
  std::string label;
  uint32_t file_id;
  uint8_t digest_byte;
  // Every resource here keeps this default, so plan lines count each shard as 100 bytes: the two
  // shards kRevision1 adds over kRevision0 read as "2 files, 200 bytes".
  uint64_t size = 100;
};

// Fills every byte of the prefix with `byte`, so equal bytes give equal digests, and two releases
// share a shard exactly when their resources share a byte.
DigestPrefix digest_of(uint8_t byte) {
  DigestPrefix digest;
  digest.fill(byte);
  return digest;
}

// This is the schema 2 path of the shard with that digest; listings, expected deletions and copy
// sources below are all written with it.
std::string shard_of(uint8_t byte) { return layout::shard_path_v2(digest_of(byte)); }

// Writes a schema 2 release of `resources` into `dir` of `remote`: its
// catalogs, then manifest.json.
template <typename Remote>  // MemoryTransport or MemoryStore
void put_release(Remote& remote, const std::string& dir, const std::string& generated_at,
                 const std::vector<Resource>& resources, int64_t modified = 0) {
  // Keyed by label in a std::map, so each namespace gets one catalog and namespaces enter the
  // manifest in sorted order: kRevision1 lists "eor/cell" before "eor/portal".
  std::map<std::string, std::vector<CatalogEntry>> by_label;
  for (const Resource& r : resources) {
    by_label[r.label].push_back({digest_of(r.digest_byte), r.size, r.file_id});
  }
  ManifestV2 manifest;
  manifest.generated_at = generated_at;
  // A fixed 3-byte boot.qma, which is why plans show "boot.qma: 1 file, 3 bytes" and add 3 to the
  // size of a replaced release. Only the manifest names it; no boot.qma file is written here.
  manifest.boot_pack = {.url = "boot.qma", .size = 3, .sha256 = std::string(64, 'a')};
  for (auto& [label, entries] : by_label) {
    manifest.namespaces.push_back(label);
    // Each label's entries are moved into its own catalog, and encode_file gives the bytes stored
    // at that label's catalog path under `dir`.
    const std::vector<uint8_t> file =
        NamespaceCatalog::create(label, 0, std::move(entries)).encode_file();
    remote.put(dir + layout::catalog_path(label), std::string(file.begin(), file.end()), modified);
  }
  // Rendered last, once every catalog it lists is already on the remote; the `*` takes the
  // rendered text and assumes rendering succeeds.
  remote.put(dir + "manifest.json", *render_manifest_v2(manifest), modified);
}

// Reads the release at `dir`. On an error it fails the current test but lets it go on, returning
// an empty Release. A read that succeeds but finds no release also yields Release{}, because both
// the result and its contents are tested before the double dereference. gtest evaluates the
// streamed message only when the expectation fails, so release.error() is reached only on an
// error.
Release read(Transport& remote, const std::string& dir = "") {
  auto release = read_release(remote, dir, "remote", {});
  EXPECT_TRUE(release.has_value()) << release.error().message();
  return release && *release ? std::move(**release) : Release{};
}

// Names a file by the first 32 hex digits of its SHA-256, turned into a path by `url_of`, and
// records its size and full hash. For example, "boot" gives size 4, the "4 bytes" of the boot pack
// lines below.
PublishedFile published(std::string url_of(std::string_view), const std::string& bytes) {
  const std::string sha256 = sha256_hex(as_bytes(bytes));
  return {.url = url_of(std::string_view(sha256).substr(0, 32)), .size = bytes.size(),
          .sha256 = sha256};
}

// Writes a schema 3 release numbered `number` into `remote`: a pack of each
// of `packs` (their bytes), one namespace whose catalog has an entry in
// each, and a boot pack of `boot`; manifest.json in `dir`, the rest named by
// digest at the root.
void put_release_v3(MemoryTransport& remote, const std::string& dir, const std::string& generated_at,
                    uint64_t number, const std::vector<std::string>& packs,
                    const std::string& boot = "boot") {
  ManifestV3 manifest;
  manifest.release = number;
  manifest.generated_at = generated_at;
  // Because names come from content, two releases with the same boot bytes write the same boot
  // path, which is how plans find the boot pack unchanged.
  manifest.boot_pack = published(layout::boot_path_v3, boot);
  remote.put(manifest.boot_pack.url, boot);
  // pack_count equals the number of packs, and each pack gets exactly one entry below.
  PackedCatalog catalog{.pack_count = static_cast<uint32_t>(packs.size())};
  for (const std::string& bytes : packs) {
    manifest.packs.push_back(published(layout::pack_path, bytes));
    remote.put(manifest.packs.back().url, bytes);
    // Entry i (counting from 0) sits in pack i with file id i + 1, size and stored length 1, and a
    // digest filled with the pack's last byte. So "pack A" and "pack C" give digests of 'A' and
    // 'C', and releases with different pack sets get catalogs with different bytes and names.
    catalog.entries.push_back({.file_id = static_cast<uint32_t>(catalog.entries.size() + 1),
                               .digest = digest_of(bytes.back()),
                               .size = 1,
                               .pack = static_cast<uint32_t>(catalog.entries.size()),
                               .stored_length = 1});
  }
  const std::vector<uint8_t> encoded = encode_packed_catalog(std::move(catalog));
  const std::string catalog_bytes(encoded.begin(), encoded.end());
  // There is a single namespace, "eor/portal"; its catalog is also named by its digest, through
  // catalog_path_v3.
  manifest.namespaces.push_back(
      {.label = "eor/portal",
       .catalog = published([](std::string_view digest) {
         return layout::catalog_path_v3("eor/portal", digest);
       }, catalog_bytes)});
  remote.put(manifest.namespaces.back().catalog.url, catalog_bytes);
  remote.put(dir + "manifest.json", *render_manifest_v3(manifest));
}

// kRevision1 keeps file 1 (0x10), changes file 2 from 0x20 to 0x21 and adds "eor/cell" file 7
// (0x30), so going from kRevision0 to it takes two new shards.
const std::vector<Resource> kRevision0 = {{"eor/portal", 1, 0x10}, {"eor/portal", 2, 0x20}};
const std::vector<Resource> kRevision1 = {
    {"eor/portal", 1, 0x10}, {"eor/portal", 2, 0x21}, {"eor/cell", 7, 0x30}};

TEST(PublishPlanTest, SendsWhatTheRemoteLacks) {
  MemoryTransport local;
  put_release(local, "", "2026-01-02T00:00:00Z", kRevision1);
  const Release next = read(local);
  MemoryTransport older;
  put_release(older, "", "2026-01-01T00:00:00Z", kRevision0);
  const Release current = read(older);
  const FileSizes lost_one = {{shard_of(0x10), 100}};  // the listing lacks 0x21 and 0x30
  // Sums the encoded sizes of a release's catalogs. It is used both for the catalogs line of
  // `next` and for the size of the release being replaced.
  auto catalog_bytes = [](const Release& release) {
    size_t bytes = 0;
    for (const ReleaseCatalog& catalog : release.catalogs) bytes += catalog.bytes.size();
    return bytes;
  };
  // `next` has two namespaces, so two catalogs; human_size formats their total.
  const std::string catalogs = fmt::format("catalogs: 2 files, {}", human_size(catalog_bytes(next)));
  const std::string manifest =
      fmt::format("manifest.json: 1 file, {}", human_size(next.manifest_text.size()));
  // The catalogs, boot.qma and manifest.json of the release replaced.
  const std::string previous = fmt::format(
      "previous release: 3 files, {} bytes (to releases/2026-01-01T00:00:00Z/)",
      catalog_bytes(current) + 3 + current.manifest_text.size());

  struct Case {
    const char* name;
    // nullptr means the remote has no release yet.
    const Release* current;
    // nullptr means no listing of the remote is given. The "same release" cases show that the
    // shards `current` names then count as present.
    const FileSizes* listing;
    // True when `current` is already under releases/, so the plan reports it there instead of
    // copying it again.
    bool current_kept;
    std::vector<std::string> lines;
  };
  // An empty remote takes all three shards (300 bytes) and boot.qma. Against kRevision0 only 0x21
  // and 0x30 (200 bytes) go, and the unchanged boot.qma stays. Against the same release nothing
  // goes, unless a listing lacks shards; then the two absent ones are sent again and all three
  // convention paths are planned.
  const Case cases[] = {
      {"an empty remote", nullptr, nullptr, false,
       {"shards: 3 files, 300 bytes", "previous release: unchanged", "boot.qma: 1 file, 3 bytes",
        "convention paths: 3 files, 300 bytes (copies of their shards)", catalogs, manifest}},
      {"the previous release", &current, nullptr, false,
       {"shards: 2 files, 200 bytes", previous, "boot.qma: unchanged",
        "convention paths: 2 files, 200 bytes (copies of their shards)", catalogs, manifest}},
      {"the previous release, already kept", &current, nullptr, true,
       {"shards: 2 files, 200 bytes",
        "previous release: already in releases/2026-01-01T00:00:00Z/", "boot.qma: unchanged",
        "convention paths: 2 files, 200 bytes (copies of their shards)", catalogs, manifest}},
      {"the same release", &next, nullptr, false,
       {"shards: unchanged", "previous release: unchanged", "boot.qma: unchanged",
        "convention paths: unchanged", "catalogs: unchanged", "manifest.json: unchanged"}},
      {"the same release, with shards lost", &next, &lost_one, false,
       {"shards: 2 files, 200 bytes", "previous release: unchanged", "boot.qma: unchanged",
        "convention paths: 3 files, 300 bytes (copies of their shards)", "catalogs: unchanged",
        "manifest.json: unchanged"}},
  };
  // Every case plans a publish of `next` to the same remote and compares one summary line per
  // phase, in the order phases() returns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PublishPlan plan = make_plan({.source = {.dir = "/out"},
                                        .remote = "r:game",
                                        .local = &next,
                                        .current = c.current,
                                        .listing = c.listing,
                                        .current_kept = c.current_kept});
    std::vector<std::string> lines;
    for (const PhasePlan* phase : plan.phases()) lines.push_back(plan_line(*phase));
    EXPECT_EQ(lines, c.lines);
  }
}

// Schema 3 overwrites nothing: only the packs, boot pack and catalogs the
// remote lacks go, and the release replaced keeps just its manifest.json.
TEST(PublishPlanTest, Schema3SendsOnlyNamesTheRemoteLacks) {
  MemoryTransport local;
  // The new release shares "pack A" and the 4-byte boot "boot" with the previous one and adds
  // "pack C". Each pack is 6 bytes, so an empty remote takes 12 bytes of packs and the previous
  // release takes 6.
  put_release_v3(local, "", "2026-01-03T00:00:00Z", 3, {"pack A", "pack C"});
  const Release next = read(local);
  MemoryTransport older;
  put_release_v3(older, "", "2026-01-02T00:00:00Z", 2, {"pack A", "pack B"});
  const Release previous = read(older);
  // Against a schema 2 current release, every pack and the boot pack go, and its catalogs,
  // boot.qma and manifest.json are copied to releases/, as the expectation shows.
  MemoryTransport schema2;
  put_release(schema2, "", "2026-01-01T00:00:00Z", kRevision0);
  const Release current2 = read(schema2);
  // One namespace means one catalog, reported in raw bytes. It is sent even against the previous
  // release, because its entries follow the changed pack set.
  const std::string catalog =
      fmt::format("catalogs: 1 file, {} bytes", next.catalogs.at(0).bytes.size());
  const std::string manifest =
      fmt::format("manifest.json: 1 file, {}", human_size(next.manifest_text.size()));

  struct Case {
    const char* name;
    const Release* current;
    std::vector<std::string> lines;
  };
  // Against the previous schema 3 release, only its manifest.json is copied aside; its other files
  // stay at their digest names.
  const Case cases[] = {
      {"an empty remote", nullptr,
       {"packs: 2 files, 12 bytes", "boot pack: 1 file, 4 bytes", catalog,
        "previous release: unchanged", manifest}},
      {"the previous release", &previous,
       {"packs: 1 file, 6 bytes", "boot pack: unchanged", catalog,
        fmt::format("previous release: 1 file, {} (to releases/2026-01-02T00:00:00Z/)",
                    human_size(previous.manifest_text.size())),
        manifest}},
      {"a schema 2 release", &current2,
       {"packs: 2 files, 12 bytes", "boot pack: 1 file, 4 bytes", catalog,
        fmt::format("previous release: 3 files, {} (to releases/2026-01-01T00:00:00Z/)",
                    human_size(current2.catalogs.at(0).bytes.size() + 3 +
                               current2.manifest_text.size())),
        manifest}},
      {"the same release", &next,
       {"packs: unchanged", "boot pack: unchanged", "catalogs: unchanged",
        "previous release: unchanged", "manifest.json: unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No listing is given, so only `current` tells the plan what the remote holds.
    const PublishPlan plan =
        make_plan({.source = {.dir = "/out"}, .remote = "r:game", .local = &next, .current = c.current});
    std::vector<std::string> lines;
    for (const PhasePlan* phase : plan.phases()) lines.push_back(plan_line(*phase));
    EXPECT_EQ(lines, c.lines);
    // Every name but manifest.json is cached for good.
    for (const PhasePlan* phase : {&plan.content, &plan.boot_pack, &plan.catalogs}) {
      EXPECT_EQ(phase->copy.cache, CacheClass::kImmutable) << phase->name;
    }
  }
}

// A rollback plans the kept release as a publish from its folder: nothing
// it names is sent again, its convention paths come from its shards on the
// remote (or are made anew as links), and only a local output is checked.
TEST(PublishPlanTest, AKeptReleaseIsPlannedFromTheRemote) {
  // One remote holds kRevision0 under releases/ and kRevision1 live, so a rollback differs only in
  // file 2 of eor/portal (0x20 against 0x21).
  MemoryTransport remote;
  put_release(remote, "releases/2026-01-01T00:00:00Z/", "2026-01-01T00:00:00Z", kRevision0);
  const Release kept = read(remote, "releases/2026-01-01T00:00:00Z/");
  put_release(remote, "", "2026-01-02T00:00:00Z", kRevision1);
  const Release current = read(remote);
  // Neither the boot pack's place nor the links mode changes what is sent; only the way the one
  // convention path is made differs.
  for (const bool boot_pack_in_dir : {false, true}) {
    for (const LinksMode links : {LinksMode::kCopy, LinksMode::kKeep}) {
      SCOPED_TRACE(fmt::format("boot pack in its folder: {}, links kept: {}", boot_pack_in_dir,
                               links == LinksMode::kKeep));
      const PublishPlan plan = make_plan({.source = {.kind = ReleaseSource::Kind::kKeptRelease,
                                                     .dir = "releases/2026-01-01T00:00:00Z/",
                                                     .boot_pack_in_dir = boot_pack_in_dir},
                                          .remote = "r:game",
                                          .local = &kept,
                                          .current = &current,
                                          .links = links});
      // Every shard the kept release names is already on the remote, so no content goes.
      EXPECT_EQ(plan.content.file_count(), 0u);
      // The current release's boot.qma is the same as the kept one's here.
      EXPECT_EQ(plan.boot_pack.file_count(), 0u);
      // File 1 has the same shard in both releases; only file 2's convention path must change.
      EXPECT_EQ(plan.links.files, std::vector<std::string>{layout::link_path("eor/portal", 2)});
      // Copying builds the path on the remote from the kept shard 0x20; keeping links stages a
      // link instead and copies nothing.
      if (links == LinksMode::kCopy) {
        EXPECT_TRUE(plan.links.from_remote);
        EXPECT_EQ(plan.links.copied_from, std::vector<std::string>{shard_of(0x20)});
      } else {
        EXPECT_TRUE(plan.links.stage_links);
        EXPECT_TRUE(plan.links.copied_from.empty());
      }
      // No phase checks shards or links, since these come from the remote rather than from a local
      // output.
      for (const PhasePlan* phase : plan.phases()) {
        EXPECT_NE(phase->check, PhaseCheck::kShards) << phase->name;
        EXPECT_NE(phase->check, PhaseCheck::kLinks) << phase->name;
      }
      // The manifest written is the kept release's own text, checked by name.
      EXPECT_EQ(plan.manifest.check, PhaseCheck::kNamedFiles);
      EXPECT_EQ(plan.manifest.contents, std::vector<std::string>{kept.manifest_text});
    }
  }
}

// A signed channel's manifest is written by a plan of its own, with the
// same executor.
TEST(PublishPlanTest, AChannelPlanWritesOnlyItsManifest) {
  // The plan gets the remote, the channel's manifest path and the signed text.
  const PublishPlan plan = make_channel_plan("r:game", "channels/beta/manifest.json", "signed");
  for (const PhasePlan* phase : plan.phases()) {
    EXPECT_EQ(phase->file_count(), phase == &plan.manifest ? 1u : 0u) << phase->name;
  }
  EXPECT_EQ(plan.manifest.contents, std::vector<std::string>{"signed"});
  // A failing write is reported with this prefix: the remote joined with the path.
  EXPECT_EQ(plan.manifest.failure, "write \"r:game/channels/beta/manifest.json\": ");
}

TEST(PruneTest, ClassifiesOnlyOldUnreferencedFiles) {
  // The listing times below are set relative to this clock, which is passed to classify_remote.
  constexpr int64_t kNow = 1'000'000;
  MemoryTransport remote;
  put_release(remote, "releases/2026-01-01T00:00:00Z/", "2026-01-01T00:00:00Z", kRevision0);
  put_release(remote, "", "2026-01-02T00:00:00Z", kRevision1);
  const Release current = read(remote);
  // Keeping one release under releases/ yields the kRevision0 folder, so its shard 0x20 stays
  // referenced.
  auto releases = kept_releases(remote, 1, kCatalogDefaultMaxBytes);
  ASSERT_TRUE(releases.has_value()) << releases.error().message();
  ASSERT_EQ(releases->kept.size(), 1u);

  // Each row carries a path, a size and a modification time; time 0 is far older than any min_age
  // used here.
  const std::vector<ListedFile> listed = {
      {shard_of(0x10), 100, 0},           // in both releases
      {shard_of(0x20), 100, 0},           // only in the kept one
      {shard_of(0x77), 100, 0},           // in none, old
      {shard_of(0x78), 100, kNow - 60},   // in none, sent a minute ago
      {shard_of(0x79), 100, kNow + 600},  // in none, from a clock ahead
      {layout::link_path("eor/portal", 2) + ".rclonelink", 1, 0},  // current
      {layout::link_path("eor/portal", 9) + ".rclonelink", 1, 0},  // stale
      {layout::link_path("eor/portal", 8), 100, kNow},             // stale but new
      {"shards/readme.txt", 5, 0},                                 // neither shape
  };
  struct Case {
    const char* name;
    bool keep_one;
    int64_t min_age;
    std::vector<std::string> unreferenced;
    std::vector<std::string> stale;
    size_t too_young;
  };
  // With an hour's minimum age, three files are too young: 0x78 (60 seconds old), 0x79 (600
  // seconds ahead) and link 8 (age 0). With min_age 0, 0x78 and link 8 qualify, leaving only 0x79,
  // whose age is negative. Without the kept release, 0x20 is unreferenced too. The readme and the
  // current link 2 appear in no case.
  const Case cases[] = {
      {"an hour", true, 3600, {shard_of(0x77)},
       {layout::link_path("eor/portal", 9) + ".rclonelink"}, 3},
      {"no kept release", false, 3600, {shard_of(0x20), shard_of(0x77)},
       {layout::link_path("eor/portal", 9) + ".rclonelink"}, 3},
      {"--min-age 0", true, 0, {shard_of(0x77), shard_of(0x78)},
       {layout::link_path("eor/portal", 8), layout::link_path("eor/portal", 9) + ".rclonelink"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept releases are chosen per case; no channel releases are passed here.
    const PruneCandidates candidates = classify_remote(
        current, c.keep_one ? releases->kept : std::vector<Release>{}, {}, listed, kNow,
        c.min_age);
    std::vector<std::string> unreferenced, stale;
    for (const ListedFile& file : candidates.unreferenced) unreferenced.push_back(file.path);
    for (const ListedFile& file : candidates.stale_links) stale.push_back(file.path);
    EXPECT_EQ(unreferenced, c.unreferenced);
    // In the min_age 0 case the expected stale paths put link 8 before link 9's .rclonelink, the
    // reverse of the listing, so this check also fixes the order classify_remote returns.
    EXPECT_EQ(stale, c.stale);
    EXPECT_EQ(candidates.too_young, c.too_young);
  }
}

// A prune decides from the remote's releases and listing, then deletes the
// folders before the files, and only while manifest.json is unchanged.
TEST(PruneTest, PlansThenDeletesFoldersBeforeFiles) {
  // MemoryStore records each write, purge and delete as a string, which the assertions below
  // replay in order.
  MemoryStore store;
  // There are three releases: the oldest folder alone names 0x09, the middle folder holds
  // kRevision0 (0x10, 0x20), and kRevision1 is live.
  put_release(store, "releases/2026-01-01T00:00:00Z/", "2026-01-01T00:00:00Z",
              {{"eor/portal", 1, 0x09}});
  put_release(store, "releases/2026-01-02T00:00:00Z/", "2026-01-02T00:00:00Z", kRevision0);
  put_release(store, "", "2026-01-03T00:00:00Z", kRevision1);
  // Each shard is 1 byte ("s"), so the two deletions come to 2 bytes in the summary.
  for (const uint8_t byte : {0x09, 0x10, 0x20, 0x21, 0x30}) store.put(shard_of(byte), "s");
  // This late time makes 0x40 the one file that too_young counts below, even at min_age 0.
  store.put(shard_of(0x40), "young", 2'000'000'000);

  // keep 0 keeps no release under releases/, so only the live release protects shards: 0x09 and
  // 0x20 go, while 0x10, 0x21 and 0x30 stay.
  const PruneOptions options{.remote = "memory:", .keep = 0, .min_age_seconds = 0};
  auto plan = plan_prune(store, options);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->current.generated_at, "2026-01-03T00:00:00Z");
  EXPECT_EQ(plan->deleted_files(), (std::vector<std::string>{shard_of(0x09), shard_of(0x20)}));
  EXPECT_EQ(plan->candidates.too_young, 1u);
  EXPECT_EQ(plan->summary(),
            "2 unreferenced files, 2 bytes, and 0 stale convention paths (kept: the current "
            "release and 0 of 2 releases under releases/)");

  // The oldest folder is marked emptied by hand, so carrying out the plan purges it.
  plan->emptied = {"2026-01-01T00:00:00Z"};
  const size_t before = store.writes().size();
  ASSERT_TRUE(carry_out_prune(store, *plan).has_value());
  // The prune's lease is held through the deletes.
  std::vector<std::string> done(store.writes().begin() + before, store.writes().end());
  // There are five writes: the lease, the purge of the emptied folder, the two shard deletes, then
  // the lease's delete. So the purge runs before any file goes.
  ASSERT_EQ(done.size(), 5u);
  // The first write is the lease; stripping "write " gives its path, which must be under kLeaseDir
  // and be the last thing deleted.
  const std::string lease = done.front().substr(std::string_view("write ").size());
  EXPECT_TRUE(lease.starts_with(fmt::format("{}/prune-", kLeaseDir))) << lease;
  EXPECT_EQ(done.back(), "delete " + lease);
  EXPECT_EQ(std::vector<std::string>(done.begin() + 1, done.end() - 1),
            (std::vector<std::string>{"purge releases/2026-01-01T00:00:00Z/",
                                      "delete " + shard_of(0x09), "delete " + shard_of(0x20)}));
  EXPECT_FALSE(store.files().contains(shard_of(0x20)));
  EXPECT_TRUE(store.files().contains(shard_of(0x21)));

  // A publish that finished meanwhile: nothing is deleted.
  auto again = plan_prune(store, options);
  ASSERT_TRUE(again.has_value());
  store.put("manifest.json", "another release");
  const size_t writes = store.writes().size();
  // The refusal says nothing was deleted, and the writes that follow bear it out.
  const auto refused = carry_out_prune(store, *again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the remote's manifest.json changed during the prune; nothing was deleted");
  // Its lease came and went; nothing else.
  EXPECT_EQ(store.writes().size(), writes + 2);
  EXPECT_FALSE(std::ranges::any_of(store.writes().begin() + writes, store.writes().end(),
                                   [](const std::string& w) { return !w.contains(kLeaseDir); }));
}

TEST(PruneTest, Schema3KeepsEveryNameOfAKeptRelease) {
  MemoryTransport remote;
  // The kept release has packs A and B and boot "old boot"; the live one has packs A and C and
  // boot "boot". Named by digest at the root, pack A is one file both share.
  put_release_v3(remote, "releases/2026-01-01T00:00:00Z/", "2026-01-01T00:00:00Z", 1,
                 {"pack A", "pack B"}, "old boot");
  put_release_v3(remote, "", "2026-01-02T00:00:00Z", 2, {"pack A", "pack C"});
  const Release current = read(remote);
  auto releases = kept_releases(remote, 1, kCatalogDefaultMaxBytes);
  ASSERT_TRUE(releases.has_value()) << releases.error().message();
  ASSERT_EQ(releases->kept.size(), 1u);
  const Release& kept = releases->kept[0];

  std::vector<ListedFile> listed;
  // This lists every file on the remote so far, all at time 0; with min_age 0 any unreferenced one
  // qualifies.
  for (const auto& [path, file] : remote.files()) listed.push_back({path, file.bytes.size(), 0});
  // Well-formed schema 3 names that no release lists are unreferenced in every case. The two other
  // paths are never expected among the unreferenced.
  const std::string stray_pack = layout::pack_path(std::string(32, 'e'));
  const std::string stray_catalog = layout::catalog_path_v3("eor/cell", std::string(32, 'e'));
  for (const std::string& path : {stray_pack, stray_catalog, layout::boot_path_v3(std::string(32, 'e')),
                                  std::string("manifest/eor-cell.bin"), std::string("packs/notes.txt")}) {
    listed.push_back({path, 1, 0});
  }
  const std::vector<std::string> strays = {layout::boot_path_v3(std::string(32, 'e')),
                                           stray_catalog, stray_pack};
  // Only the release kept under releases/ names these.
  std::vector<std::string> only_kept = {kept.boot_path, kept.catalogs.at(0).path};
  // Packs the current release also names (pack A) stay referenced, so only pack B joins the boot
  // path and the catalog.
  for (const auto& [path, size] : kept.content) {
    if (!current.content.contains(path)) only_kept.push_back(path);
  }

  // Another channel serves the release kept under releases/.
  put_release_v3(remote, "channels/beta/", "2026-01-01T00:00:00Z", 1, {"pack A", "pack B"},
                 "old boot");
  // A channel folder whose name holds a space is not read, so only one channel release comes back.
  remote.put("channels/Bad Name/manifest.json", "not read");
  auto channels = channel_releases(remote, kCatalogDefaultMaxBytes);
  ASSERT_TRUE(channels.has_value()) << channels.error().message();
  ASSERT_EQ(channels->size(), 1u);

  struct Case {
    const char* name;
    bool keep_one;
    bool with_channel;
  };
  // The kept release's names stay referenced if it is kept or a channel still serves it; only with
  // neither are they unreferenced.
  for (const Case& c : {Case{"one kept", true, false}, Case{"none kept", false, false},
                        Case{"none kept, a channel serves it", false, true}}) {
    SCOPED_TRACE(c.name);
    const PruneCandidates candidates =
        classify_remote(current, c.keep_one ? releases->kept : std::vector<Release>{},
                        c.with_channel ? *channels : std::vector<Release>{}, listed, 1'000'000, 0);
    std::vector<std::string> unreferenced;
    for (const ListedFile& file : candidates.unreferenced) unreferenced.push_back(file.path);
    std::vector<std::string> expected = strays;
    if (!c.keep_one && !c.with_channel) {
      expected.insert(expected.end(), only_kept.begin(), only_kept.end());
    }
    // The expectation is sorted, so the unreferenced paths must come back in path order.
    std::ranges::sort(expected);
    EXPECT_EQ(unreferenced, expected);
    EXPECT_TRUE(candidates.stale_links.empty());
  }
}

TEST(ReleaseReaderTest, RefusesWhatNoReaderShouldTake) {
  struct Case {
    const char* name;
    std::string manifest;
    // This is the catalog cap passed to read_release: kCatalogDefaultMaxBytes, unless the case
    // tests that cap.
    uint64_t max_catalog_bytes;
    const char* message;
  };
  MemoryTransport sound;
  put_release(sound, "", "2026-01-02T00:00:00Z", kRevision1);
  const std::string manifest = sound.files().at("manifest.json").bytes;
  std::string repeated = manifest;
  // Replaces the first quoted "eor/portal" (12 characters with its quotes) by "eor/cell", so the
  // manifest lists "eor/cell" twice.
  repeated.replace(repeated.find("\"eor/portal\""), 12, "\"eor/cell\"");
  // The cases are a manifest one byte over kManifestMaxBytes, a sound manifest whose catalogs
  // exceed 40 bytes, and the repeated namespace.
  const Case cases[] = {
      {"a manifest over its cap", std::string(kManifestMaxBytes + 1, ' '), kCatalogDefaultMaxBytes,
       "\"manifest.json\" is larger than 67108864 bytes"},
      {"a catalog over the practical cap", manifest, 40, "is larger than 40 bytes"},
      {"a repeated namespace", repeated, kCatalogDefaultMaxBytes,
       "namespace \"eor/cell\" is listed more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying `sound` gives each case the same valid catalogs, so only manifest.json differs.
    MemoryTransport remote = sound;
    remote.put("manifest.json", c.manifest);
    const auto release =
        read_release(remote, "", "remote", {.max_catalog_bytes = c.max_catalog_bytes});
    ASSERT_FALSE(release.has_value());
    // Each expected message is matched as a substring of the error.
    EXPECT_NE(release.error().message().find(c.message), std::string::npos)
        << release.error().message();
  }
}

// A schema 3 name can steer an upload or a delete: it must be the one its
// digest gives, and a catalog must be the bytes the manifest lists.
TEST(ReleaseReaderTest, RefusesASchema3ManifestItsFilesBelie) {
  MemoryTransport sound;
  put_release_v3(sound, "", "2026-01-02T00:00:00Z", 2, {"pack A"});
  const std::string manifest = sound.files().at("manifest.json").bytes;
  const Release release = read(sound);
  ASSERT_EQ(release.version, 3u);
  // The path of the release's one pack, the first key of its content.
  const std::string pack = release.content.begin()->first;
  const std::string catalog = release.catalogs.at(0).path;
  struct Case {
    const char* name;
    std::function<void(MemoryTransport&)> change;
    std::string message;
  };
  // Returns a change that swaps the first occurrence of `from` in the sound manifest text for `to`
  // and writes the result as manifest.json.
  auto renamed = [&](const std::string& from, const std::string& to) {
    return [=](MemoryTransport& remote) {
      std::string text = manifest;
      text.replace(text.find(from), from.size(), to);
      remote.put("manifest.json", text);
    };
  };
  // A pack path of 32 'e' digits no longer matches its bytes; substr(5) drops the boot path's
  // first five characters and the result is put under "packs/". The catalog's bytes are then
  // replaced or removed while the manifest still lists them.
  const Case cases[] = {
      {"a pack named by another digest", renamed(pack, layout::pack_path(std::string(32, 'e'))),
       fmt::format("pack url \"{}\" is not \"{}\"", layout::pack_path(std::string(32, 'e')),
                   pack)},
      {"a boot pack outside boot/", renamed(release.boot_path, "packs/" + release.boot_path.substr(5)),
       "boot_pack url"},
      {"a catalog of other bytes",
       [&](MemoryTransport& remote) { remote.put(catalog, "QMNS other bytes"); },
       fmt::format("catalog {}: size or SHA-256 differ from manifest.json", catalog)},
      {"a catalog gone", [&](MemoryTransport& remote) { remote.remove(catalog); },
       fmt::format("catalog {} is missing", catalog)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the sound remote.
    MemoryTransport remote = sound;
    c.change(remote);
    const auto read_back = read_release(remote, "", "remote", {});
    ASSERT_FALSE(read_back.has_value());
    EXPECT_NE(read_back.error().message().find(c.message), std::string::npos)
        << read_back.error().message();
  }
}

}  // namespace
}  // namespace mosaicor
