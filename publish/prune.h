#ifndef MOSAICOR_PUBLISH_PRUNE_H_
#define MOSAICOR_PUBLISH_PRUNE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/read_limits.h"
#include "client/transport.h"
#include "publish/release.h"

#include "publish/remote_lease.h"
#include "publish/remote_store.h"
#include "cli/tool_error.h"

namespace mosaicor {

struct PruneOptions {
  std::string remote;
  uint32_t keep = 0;    // kept releases under releases/, newest first
  bool delete_them = false;
  bool json = false;  // one JSON document on standard output instead of the lines
  // Unreferenced files modified less than this long ago stay: a publish in
  // flight has sent them and not yet its manifest.json.
  int64_t min_age_seconds = 3600;
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
  // Go on despite the leases of publishes in flight (their holders died),
  // and delete them with the rest.
  bool break_lease = false;
};

// What a prune would delete, from a listing of the remote's shards/,
// packs/, boot/ and manifest/.
struct PruneCandidates {
  std::vector<ListedFile> unreferenced;  // files named by digest no kept release names
  std::vector<ListedFile> stale_links;   // convention paths the current release lacks
  size_t too_young = 0;  // files of either kind kept for being younger than the minimum age
};

// Sorts the listed files (symbolic links with rclone's suffix) into the
// shards, packs, boot packs and schema 3 catalogs that neither `current`,
// `kept` nor the releases of other `channels` name, and the convention
// paths `current` does not have, leaving out those modified after
// `now - min_age_seconds`. Other names are left alone.
PruneCandidates classify_remote(const Release& current, const std::vector<Release>& kept,
                                const std::vector<Release>& channels,
                                const std::vector<ListedFile>& listed, int64_t now,
                                int64_t min_age_seconds);

// The release each channel under channels/ serves, signed or not.
ToolResult<std::vector<Release>> channel_releases(Transport& transport,
                                                  uint64_t max_catalog_bytes);

// The complete releases under releases/ of a remote: a directory without
// its manifest.json is a copy that did not finish and names nothing.
struct KeptReleases {
  std::vector<Release> kept;         // the `keep` newest, newest first
  std::vector<std::string> dropped;  // the generated_at of the older ones
};

// The names of the folders right under `dir` of the remote that hold a
// manifest.json.
ToolResult<std::vector<std::string>> folders_with_manifest(Transport& transport,
                                                           const std::string& dir);

// The generated_at of every complete release under releases/, newest
// first.
ToolResult<std::vector<std::string>> complete_release_dirs(Transport& transport);

// The channels other than the default one that channels/ holds a manifest
// of, by name.
ToolResult<std::vector<std::string>> channel_names(Transport& transport);

ToolResult<KeptReleases> kept_releases(Transport& transport, uint32_t keep,
                                       uint64_t max_catalog_bytes);

// What a prune found and decided, before anything is deleted.
struct PrunePlan {
  Release current;
  KeptReleases releases;
  size_t channels = 0;  // channels whose releases are kept too
  PruneCandidates candidates;
  uint64_t unreferenced_bytes = 0;
  // The generated_at of the folders under releases/ that go with the
  // files: older releases that name one of them.
  std::vector<std::string> emptied;
  // Leases whose holders are gone: expired, or broken with --break-lease.
  std::vector<Lease> expired_leases;
  std::vector<Lease> broken_leases;
  // Files a write left under a temporary name when its run was killed,
  // older than the minimum age.
  std::vector<ListedFile> leftovers;

  bool deletes_nothing() const;
  // The files deleted, in order.
  std::vector<std::string> deleted_files() const;
  // "3 unreferenced files, 12 KiB, and 1 stale convention path (kept: ...)".
  std::string summary() const;
};

// Reads the remote's leases, current, kept and channel releases and the
// listing of what their files live in, and decides what goes (all but
// `emptied`). Refused while a lease is live, unless `options.break_lease`.
ToolResult<PrunePlan> plan_prune(RemoteStore& store, const PruneOptions& options);

// Deletes what `plan` decided, once the remote's manifest.json is still
// the one the plan was made against and no run took a lease since: the
// folders first, then the files.
ToolResult<void> carry_out_prune(RemoteStore& store, const PrunePlan& plan);

// Lists, one line each, the shards, packs, boot packs and schema 3 catalogs
// of `remote` that neither its current release nor the `keep` newest
// complete releases under releases/ name, nor any channel's release under
// channels/, then their count and bytes; deletes them only when asked, and with them
// the folders under releases/ of older releases that name any of them, so
// that no folder looks restorable whose content is gone. Convention
// paths of resources the current release no longer has go with them: they
// would otherwise name deleted shards, or serve bytes of a release gone.
// Nothing the current manifest.json names is ever listed. A release whose
// catalogs cannot all be read stops the prune before anything is deleted,
// and so does a current release that changed while the prune ran.
ToolResult<void> prune_remote(RemoteStore& store, const PruneOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PRUNE_H_
