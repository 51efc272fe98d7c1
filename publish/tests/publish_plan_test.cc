// The publish plan, prune's classification and the release reader, run
// in-process against remotes held in memory.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/human_size.h"
#include "client/memory_transport.h"
#include "manifest/catalog.h"
#include "manifest/layout.h"
#include "manifest/manifest_v2.h"
#include "publish/prune.h"
#include "publish/publish_plan.h"
#include "publish/release.h"

namespace mosaicor {
namespace {

// One resource: its namespace, file id, and a byte standing for its digest.
struct Resource {
  std::string label;
  uint32_t file_id;
  uint8_t digest_byte;
  uint64_t size = 100;
};

DigestPrefix digest_of(uint8_t byte) {
  DigestPrefix digest;
  digest.fill(byte);
  return digest;
}

std::string shard_of(uint8_t byte) { return layout::shard_path_v2(digest_of(byte)); }

// Writes a schema 2 release of `resources` into `dir` of `remote`: its
// catalogs, then manifest.json.
void put_release(MemoryTransport& remote, const std::string& dir, const std::string& generated_at,
                 const std::vector<Resource>& resources, int64_t modified = 0) {
  std::map<std::string, std::vector<CatalogEntry>> by_label;
  for (const Resource& r : resources) {
    by_label[r.label].push_back({digest_of(r.digest_byte), r.size, r.file_id});
  }
  ManifestV2 manifest;
  manifest.generated_at = generated_at;
  manifest.boot_pack = {.url = "boot.qma", .size = 3, .sha256 = std::string(64, 'a')};
  for (auto& [label, entries] : by_label) {
    manifest.namespaces.push_back(label);
    const std::vector<uint8_t> file =
        NamespaceCatalog::create(label, 0, std::move(entries)).encode_file();
    remote.put(dir + layout::catalog_path(label), std::string(file.begin(), file.end()), modified);
  }
  remote.put(dir + "manifest.json", *render_manifest_v2(manifest), modified);
}

Release read(MemoryTransport& remote, const std::string& dir = "") {
  auto release = read_release(remote, dir, "remote", {});
  EXPECT_TRUE(release.has_value()) << release.error().message();
  return release && *release ? std::move(**release) : Release{};
}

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
  auto catalog_bytes = [](const Release& release) {
    size_t bytes = 0;
    for (const ReleaseCatalog& catalog : release.catalogs) bytes += catalog.bytes.size();
    return bytes;
  };
  const std::string catalogs = fmt::format("catalogs: 2 files, {}", human_size(catalog_bytes(next)));
  const std::string manifest =
      fmt::format("manifest.json: 1 file, {}", human_size(next.manifest_text.size()));
  const std::string archive = fmt::format(
      "previous release: 2 files, {} bytes (to releases/2026-01-01T00:00:00Z/)",
      catalog_bytes(current) + current.manifest_text.size());

  struct Case {
    const char* name;
    const Release* current;
    const FileSizes* listing;
    bool archived;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"an empty remote", nullptr, nullptr, false,
       {"shards: 3 files, 300 bytes", "boot.qma: 1 file, 3 bytes",
        "convention paths: 3 files, 300 bytes (copies of their shards)", "previous release: unchanged",
        catalogs, manifest}},
      {"the previous release", &current, nullptr, false,
       {"shards: 2 files, 200 bytes", "boot.qma: unchanged",
        "convention paths: 2 files, 200 bytes (copies of their shards)",
        archive,
        catalogs, manifest}},
      {"the previous release, already archived", &current, nullptr, true,
       {"shards: 2 files, 200 bytes", "boot.qma: unchanged",
        "convention paths: 2 files, 200 bytes (copies of their shards)",
        "previous release: already in releases/2026-01-01T00:00:00Z/",
        catalogs, manifest}},
      {"the same release", &next, nullptr, false,
       {"shards: unchanged", "boot.qma: unchanged", "convention paths: unchanged",
        "previous release: unchanged", "catalogs: unchanged", "manifest.json: unchanged"}},
      {"the same release, with shards lost", &next, &lost_one, false,
       {"shards: 2 files, 200 bytes", "boot.qma: unchanged",
        "convention paths: 3 files, 300 bytes (copies of their shards)",
        "previous release: unchanged", "catalogs: unchanged", "manifest.json: unchanged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PublishPlan plan = make_plan({.output_dir = "/out",
                                        .remote = "r:game",
                                        .local = &next,
                                        .current = c.current,
                                        .listing = c.listing,
                                        .current_archived = c.archived});
    std::vector<std::string> lines;
    for (const PhasePlan* phase : plan.phases()) lines.push_back(plan_line(*phase));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(PruneTest, ClassifiesOnlyOldUnreferencedFiles) {
  constexpr int64_t kNow = 1'000'000;
  MemoryTransport remote;
  put_release(remote, "releases/2026-01-01T00:00:00Z/", "2026-01-01T00:00:00Z", kRevision0);
  put_release(remote, "", "2026-01-02T00:00:00Z", kRevision1);
  const Release current = read(remote);
  auto archived = archived_releases(remote, 1, kCatalogDefaultMaxBytes);
  ASSERT_TRUE(archived.has_value()) << archived.error().message();
  ASSERT_EQ(archived->kept.size(), 1u);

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
    const PruneCandidates candidates = classify_remote(
        current, c.keep_one ? archived->kept : std::vector<Release>{}, listed, kNow, c.min_age);
    std::vector<std::string> unreferenced, stale;
    for (const ListedFile& file : candidates.unreferenced) unreferenced.push_back(file.path);
    for (const ListedFile& file : candidates.stale_links) stale.push_back(file.path);
    EXPECT_EQ(unreferenced, c.unreferenced);
    EXPECT_EQ(stale, c.stale);
    EXPECT_EQ(candidates.too_young, c.too_young);
  }
}

TEST(ReleaseReaderTest, RefusesWhatNoReaderShouldTake) {
  struct Case {
    const char* name;
    std::string manifest;
    uint64_t max_catalog_bytes;
    const char* message;
  };
  MemoryTransport sound;
  put_release(sound, "", "2026-01-02T00:00:00Z", kRevision1);
  const std::string manifest = sound.files().at("manifest.json").bytes;
  std::string repeated = manifest;
  repeated.replace(repeated.find("\"eor/portal\""), 12, "\"eor/cell\"");
  const Case cases[] = {
      {"a manifest over its cap", std::string(kManifestMaxBytes + 1, ' '), kCatalogDefaultMaxBytes,
       "\"manifest.json\" is larger than 67108864 bytes"},
      {"a catalog over the practical cap", manifest, 40, "is larger than 40 bytes"},
      {"a repeated namespace", repeated, kCatalogDefaultMaxBytes,
       "namespace \"eor/cell\" is listed more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport remote = sound;
    remote.put("manifest.json", c.manifest);
    const auto release =
        read_release(remote, "", "remote", {.max_catalog_bytes = c.max_catalog_bytes});
    ASSERT_FALSE(release.has_value());
    EXPECT_NE(release.error().message().find(c.message), std::string::npos)
        << release.error().message();
  }
}

}  // namespace
}  // namespace mosaicor
