/*
 * Finds files on a remote that no live manifest still names, reports them, and deletes them when
 * asked. `plan_prune` refuses while a live lease is held unless leases may be broken. It then
 * reads the root manifest, the newest `keep` releases under releases/ and the channel releases,
 * and lists the content directories. `classify_remote` sorts that listing into unreferenced
 * digest-named files and stale convention paths, holding back anything modified within the minimum
 * age. `prune_remote` prints or emits JSON, finds the dropped release folders that name files to
 * be deleted, and then has `carry_out_prune` take a lease, check the manifest is unchanged and
 * delete folders before files.
 */
#include "publish/prune.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/human_size.h"
#include "cli/logging.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "manifest/timestamp.h"
#include "publish/release.h"
#include "publish/rclone.h"
#include "publish/remote_path.h"
#include "signing/signed_manifest.h"

namespace mosaicor {

namespace {

// Whether `path` has the shape of a convention path:
// shards/{slug}/0x{8 hex}.bin, or that with rclone's link suffix.
bool is_link_path(std::string_view path) {
  // The shards directory must be followed by a slash, so a sibling whose name merely starts the
  // same way is rejected.
  if (!path.starts_with(layout::kShardsDir) || path.substr(layout::kShardsDir.size(), 1) != "/") {
    return false;
  }
  if (path.ends_with(kRcloneLinkSuffix)) path.remove_suffix(std::string_view(kRcloneLinkSuffix).size());
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = path.substr(slash + 1);
  // 14 is "0x" (2) plus 8 characters plus ".bin" (4). Only the length, prefix and suffix are
  // tested.
  return name.size() == 14 && name.starts_with("0x") && name.ends_with(".bin");
}

// Every convention path the release has.
std::unordered_set<std::string> link_paths(const Release& release) {
  std::unordered_set<std::string> links;
  for (const ReleaseCatalog& catalog : release.catalogs) {
    for (const CatalogEntry& entry : catalog.contents.entries) {
      links.insert(layout::link_path(catalog.label, entry.file_id));
    }
  }
  return links;
}

ToolError prune_error(const std::string& what) {
  // Failures before any delete use this wording. The delete calls in `carry_out_prune` return
  // their own errors unwrapped, since some files may already be gone by then.
  return ToolError::validation(fmt::format("{}; nothing was deleted", what));
}

std::string_view without_link_suffix(std::string_view path) {
  if (path.ends_with(kRcloneLinkSuffix)) {
    path.remove_suffix(std::string_view(kRcloneLinkSuffix).size());
  }
  return path;
}

// The releases of `dropped` (under releases/) that name a shard of
// `deleted`: restoring one of them would serve a hole.
ToolResult<std::vector<std::string>> emptied_releases(Transport& transport,
                                                      const std::vector<std::string>& dropped,
                                                      const std::vector<ListedFile>& deleted,
                                                      uint64_t max_catalog_bytes) {
  std::vector<std::string> emptied;
  // With nothing to delete, no older release is read.
  if (deleted.empty()) return emptied;
  std::unordered_set<std::string> gone;
  for (const ListedFile& file : deleted) gone.insert(file.path);
  for (const std::string& dir : dropped) {
    const std::string release_dir = kept_release_dir(dir);
    MOSAICOR_ASSIGN_OR_RETURN(
        const std::optional<Release> release,
        read_release(transport, release_dir,
                     quoted_form(transport.locate(release_dir + std::string(layout::kManifest))),
                     {.missing_catalogs_ok = true, .max_catalog_bytes = max_catalog_bytes}));
    if (!release) continue;
    const bool needs_one = std::ranges::any_of(
        release->named_files(), [&](const auto& file) { return gone.contains(file.first); });
    if (needs_one) emptied.push_back(dir);
  }
  return emptied;
}

}  // namespace

ToolResult<std::vector<std::string>> folders_with_manifest(Transport& transport,
                                                           const std::string& dir) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, transport.list_files(dir),
                            [](const ClientError& error) {
                              return ToolError::validation(error.message());
                            });
  // {dir}/{name}/manifest.json
  std::vector<std::string> names;
  for (const ListedFile& file : listed) {
    std::string_view path = file.path;
    // Strips `dir` and the slash after it, then keeps only `{name}/manifest.json` one level down:
    // "releases/X/manifest.json" yields "X", while "releases/X/y/manifest.json" is skipped.
    path.remove_prefix(dir.size() + 1);
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(slash + 1) != layout::kManifest) continue;
    names.emplace_back(path.substr(0, slash));
  }
  return names;
}

ToolResult<std::vector<std::string>> complete_release_dirs(Transport& transport) {
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::string> dirs,
                            folders_with_manifest(transport, "releases"));
  std::erase_if(dirs, [](const std::string& dir) { return !is_release_timestamp(dir); });
  // Sorted in descending string order; `kept_releases` keeps the first `keep` of this order.
  std::ranges::sort(dirs, std::greater<>());
  return dirs;
}

ToolResult<std::vector<std::string>> channel_names(Transport& transport) {
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::string> names,
                            folders_with_manifest(transport, "channels"));
  // Only names a publish writes.
  std::erase_if(names, [](const std::string& name) {
    // Names that fail `channel_problem`, and the default channel, are dropped. The ascending sort
    // gives a stable order.
    return !channel_problem(name).empty() || name == kDefaultChannel;
  });
  std::ranges::sort(names);
  return names;
}

ToolResult<KeptReleases> kept_releases(Transport& transport, uint32_t keep,
                                       uint64_t max_catalog_bytes) {
  KeptReleases releases;
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> dirs, complete_release_dirs(transport));
  for (const std::string& dir : dirs) {
    // Once `keep` releases are read, the rest go to `dropped` unread; `keep` of 0 drops them all.
    // A release that reads as nothing counts toward neither list. With `keep` 2 and dirs c, b, a
    // where b reads as nothing, c and a are kept.
    if (releases.kept.size() == keep) {
      releases.dropped.push_back(dir);
      continue;
    }
    const std::string release_dir = kept_release_dir(dir);
    MOSAICOR_ASSIGN_OR_RETURN(
        std::optional<Release> release,
        read_release(transport, release_dir,
                     quoted_form(transport.locate(release_dir + std::string(layout::kManifest))),
                     {.max_catalog_bytes = max_catalog_bytes}));
    if (release) releases.kept.push_back(std::move(*release));
  }
  return releases;
}

ToolResult<std::vector<Release>> channel_releases(Transport& transport,
                                                  uint64_t max_catalog_bytes) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> names, channel_names(transport));
  std::vector<Release> releases;
  for (const std::string& name : names) {
    const std::string dir = channel_dir(name);
    const std::string manifest = fmt::format("{}/{}", dir, layout::kManifest);
    MOSAICOR_ASSIGN_OR_RETURN(
        std::optional<Release> release,
        read_release(transport, dir, quoted_form(transport.locate(manifest)),
                     {.max_catalog_bytes = max_catalog_bytes}));
    if (release) releases.push_back(std::move(*release));
  }
  return releases;
}

PruneCandidates classify_remote(const Release& current, const std::vector<Release>& kept,
                                const std::vector<Release>& channels,
                                const std::vector<ListedFile>& listed, int64_t now,
                                int64_t min_age_seconds) {
  std::unordered_set<std::string> referenced;
  for (const auto& [path, size] : current.named_files()) referenced.insert(path);
  for (const std::vector<Release>* releases : {&kept, &channels}) {
    for (const Release& release : *releases) {
      for (const auto& [path, size] : release.named_files()) referenced.insert(path);
    }
  }
  const std::unordered_set<std::string> current_links = link_paths(current);
  PruneCandidates candidates;
  for (const ListedFile& file : listed) {
    std::vector<ListedFile>* kind = nullptr;
    // Digest-named files stay if any current, kept or channel release names them, but convention
    // paths stay only if the current release names them. Files of any other shape are never
    // candidates.
    if (layout::is_digest_named(file.path)) {
      if (!referenced.contains(file.path)) kind = &candidates.unreferenced;
    } else if (is_link_path(file.path)) {
      if (!current_links.contains(std::string(without_link_suffix(file.path)))) {
        kind = &candidates.stale_links;
      }
    }
    if (kind == nullptr) continue;
    // A time in the future counts as young: a clock ahead is no reason to
    // delete.
    if (file.modified > now - min_age_seconds) {
      ++candidates.too_young;
      continue;
    }
    kind->push_back(file);
  }
  std::ranges::sort(candidates.unreferenced, {}, &ListedFile::path);
  std::ranges::sort(candidates.stale_links, {}, &ListedFile::path);
  return candidates;
}

namespace {

ToolError lease_held(const Lease& lease, int64_t now) {
  return ToolError::validation(fmt::format(
      "{} holds the remote: a publish in flight names files no manifest names yet. Run the "
      "prune again once it has finished; if its holder died, the lease expires at {}, or run "
      "the prune with --break-lease",
      describe_lease(lease, now), iso_8601_from_seconds(lease.expires)));
}

// The files left under a temporary name beside the names runs rewrite:
// manifests and catalogs, roots and leases.
ToolResult<std::vector<ListedFile>> temporary_files(RemoteStore& store, int64_t before) {
  const auto failed = [](const ClientError& error) { return prune_error(error.message()); };
  // The top-level listing catches temporaries beside the root names, and each named directory adds
  // its files below. The `before` cutoff applies the same minimum age as the content files.
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<ListedFile> listed, store.list_directory(""), failed);
  for (const std::string_view dir :
       {std::string_view("channels"), std::string_view("releases"), layout::kCatalogDir,
        std::string_view("roots"), kLeaseDir}) {
    MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> below, store.list_files(dir), failed);
    listed.insert(listed.end(), below.begin(), below.end());
  }
  std::erase_if(listed, [before](const ListedFile& file) {
    return !is_temporary_path(file.path) || file.modified > before;
  });
  std::ranges::sort(listed, {}, &ListedFile::path);
  return listed;
}

}  // namespace

ToolResult<PrunePlan> plan_prune(RemoteStore& store, const PruneOptions& options) {
  const auto refused = [](const ToolError& error) { return prune_error(error.message()); };
  const int64_t now = seconds_now();
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<Lease> leases, read_leases(store), refused);
  std::vector<Lease> expired, broken;
  for (const Lease& lease : leases) {
    // An expired lease is simply removed. The first live lease fails the whole plan unless leases
    // may be broken.
    if (!lease.live(now)) {
      expired.push_back(lease);
    } else if (options.break_lease) {
      broken.push_back(lease);
    } else {
      return std::unexpected(prune_error(lease_held(lease, now).message()));
    }
  }
  const std::string where = quoted_form(store.locate(std::string(layout::kManifest)));
  MOSAICOR_ASSIGN_OR_RETURN(
      std::optional<Release> current,
      read_release(store, "", where, {.max_catalog_bytes = options.max_catalog_bytes}), refused);
  if (!current) {
    return std::unexpected(prune_error(fmt::format(
        "{} holds no manifest.json", quoted_form(remote_join(options.remote, "")))));
  }
  PrunePlan plan{.current = std::move(*current),
                 .expired_leases = std::move(expired),
                 .broken_leases = std::move(broken)};
  MOSAICOR_ASSIGN_OR_RETURN(plan.leftovers,
                            temporary_files(store, now - options.min_age_seconds));
  MOSAICOR_ASSIGN_OR_RETURN(plan.releases,
                            kept_releases(store, options.keep, options.max_catalog_bytes),
                            refused);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<Release> channels,
                            channel_releases(store, options.max_catalog_bytes), refused);
  // Only the count is kept; the channel releases themselves matter only to the classification
  // below.
  plan.channels = channels.size();
  // Every directory either schema names files in: a remote may hold
  // releases of both.
  std::vector<ListedFile> listed;
  for (const std::string_view dir :
       {layout::kShardsDir, layout::kPacksDir, layout::kBootDir, layout::kCatalogDir}) {
    MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> files, store.list_files(dir),
                              [](const ClientError& error) {
                                return prune_error(error.message());
                              });
    listed.insert(listed.end(), files.begin(), files.end());
  }
  plan.candidates = classify_remote(plan.current, plan.releases.kept, channels, listed, now,
                                    options.min_age_seconds);
  // Only unreferenced files add to the byte total. Stale links, leftovers and leases do not.
  for (const ListedFile& file : plan.candidates.unreferenced) plan.unreferenced_bytes += file.size;
  return plan;
}

bool PrunePlan::deletes_nothing() const {
  // `emptied` needs no check here: it can only be non-empty when `unreferenced` is.
  return candidates.unreferenced.empty() && candidates.stale_links.empty() && leftovers.empty() &&
         expired_leases.empty() && broken_leases.empty();
}

std::vector<std::string> PrunePlan::deleted_files() const {
  std::vector<std::string> files;
  for (const ListedFile& file : candidates.unreferenced) files.push_back(file.path);
  for (const ListedFile& file : candidates.stale_links) files.push_back(file.path);
  for (const ListedFile& file : leftovers) files.push_back(file.path);
  // Lease files come last, after every other file has been removed.
  for (const std::vector<Lease>* leases : {&expired_leases, &broken_leases}) {
    for (const Lease& lease : *leases) files.push_back(lease.path);
  }
  return files;
}

std::string PrunePlan::summary() const {
  const size_t unreferenced = candidates.unreferenced.size();
  const size_t stale = candidates.stale_links.size();
  const size_t found = releases.kept.size() + releases.dropped.size();
  // Each count gets an "s" unless it is 1, and the channel part appears only when channels exist.
  return fmt::format(
      "{} unreferenced file{}, {}, and {} stale convention path{} (kept: the current "
      "release{} and {} of {} release{} under releases/)",
      unreferenced, unreferenced == 1 ? "" : "s", human_size(unreferenced_bytes), stale,
      stale == 1 ? "" : "s",
      channels == 0 ? "" : fmt::format(", {} channel{}'s", channels, channels == 1 ? "" : "s"),
      releases.kept.size(), found, found == 1 ? "" : "s");
}

ToolResult<void> carry_out_prune(RemoteStore& store, const PrunePlan& plan) {
  // Held through the deletes, so that no run puts a release live meanwhile;
  // a run that started since the plan looked is found here.
  MOSAICOR_ASSIGN_OR_RETURN(const RemoteLease lease,
                            RemoteLease::take(store, "prune", lease_held, plan.broken_leases),
                            [](const ToolError& error) { return prune_error(error.message()); });
  // A publish that finished meanwhile may name some of them.
  auto manifest_now = store.fetch(layout::kManifest, kManifestMaxBytes);
  // Any read failure other than not-found is refused here; a missing manifest is refused just
  // below as a change.
  if (!manifest_now && manifest_now.error().kind() != ClientError::Kind::kNotFound) {
    return std::unexpected(prune_error(manifest_now.error().message()));
  }
  const Release& current = plan.current;
  // Compares against the bytes actually served, which are the signed envelope when there is one
  // and the plain manifest text otherwise.
  const std::string& served = current.envelope.empty() ? current.manifest_text : current.envelope;
  if (!manifest_now || manifest_now->bytes != served) {
    return std::unexpected(prune_error("the remote's manifest.json changed during the prune"));
  }
  std::fflush(stdout);
  // The folders go first: one left behind by a failure below still has all
  // its content, while shards left behind are found again by the next prune.
  for (const std::string& generated_at : plan.emptied) {
    // A failure here or in the removal below is returned as is, not as "nothing was deleted",
    // because earlier deletes may have succeeded.
    MOSAICOR_RETURN_IF_ERROR(store.remove_dir(kept_release_dir(generated_at)));
  }
  return store.remove(plan.deleted_files());
}

namespace {

// The text lines of what `plan` found, one a file.
void print_candidates(const PrunePlan& plan, const PruneOptions& options) {
  if (verbose_output()) {
    for (const Release& release : plan.releases.kept) {
      fmt::print("mosaicor-publish: keeping {} ({})\n", release.name(),
                 kept_release_dir(release.generated_at));
    }
  }
  for (const ListedFile& file : plan.candidates.unreferenced) {
    fmt::print("mosaicor-publish: unreferenced {} ({} bytes)\n", file.path, file.size);
  }
  for (const ListedFile& file : plan.candidates.stale_links) {
    fmt::print("mosaicor-publish: stale convention path {}\n", file.path);
  }
  for (const ListedFile& file : plan.leftovers) {
    fmt::print("mosaicor-publish: leftover temporary {} ({} bytes)\n", file.path, file.size);
  }
  // One clock reading serves every lease description in this listing.
  const int64_t now = seconds_now();
  for (const Lease& lease : plan.expired_leases) {
    fmt::print("mosaicor-publish: expired lease {}\n", describe_lease(lease, now));
  }
  for (const Lease& lease : plan.broken_leases) {
    fmt::print("mosaicor-publish: broken lease {}\n", describe_lease(lease, now));
  }
  if (plan.candidates.too_young > 0) {
    fmt::print("mosaicor-publish: {} more modified within --min-age {}s, kept\n",
               plan.candidates.too_young, options.min_age_seconds);
  }
}

nlohmann::ordered_json prune_json(const PrunePlan& plan, const PruneOptions& options,
                                  bool deleted) {
  // `ordered_json` keeps keys in insertion order, so the output fields appear in the order set
  // here.
  nlohmann::ordered_json doc;
  doc["remote"] = options.remote;
  doc["current_release"] = plan.current.generated_at;
  doc["releases_found"] = plan.releases.kept.size() + plan.releases.dropped.size();
  doc["releases_kept"] = nlohmann::ordered_json::array();
  for (const Release& release : plan.releases.kept) {
    doc["releases_kept"].push_back(release.generated_at);
  }
  doc["unreferenced"] = nlohmann::ordered_json::array();
  for (const ListedFile& file : plan.candidates.unreferenced) {
    doc["unreferenced"].push_back({{"path", file.path}, {"bytes", file.size}});
  }
  doc["unreferenced_bytes"] = plan.unreferenced_bytes;
  doc["stale_convention_paths"] = nlohmann::ordered_json::array();
  for (const ListedFile& file : plan.candidates.stale_links) {
    doc["stale_convention_paths"].push_back(file.path);
  }
  doc["release_folders"] = nlohmann::ordered_json::array();
  // Filled only once `emptied_releases` has run in `prune_remote`, before this is called.
  for (const std::string& generated_at : plan.emptied) {
    doc["release_folders"].push_back(kept_release_dir(generated_at));
  }
  doc["leftovers"] = nlohmann::ordered_json::array();
  for (const ListedFile& file : plan.leftovers) doc["leftovers"].push_back(file.path);
  doc["leases_removed"] = nlohmann::ordered_json::array();
  for (const std::vector<Lease>* leases : {&plan.expired_leases, &plan.broken_leases}) {
    for (const Lease& lease : *leases) doc["leases_removed"].push_back(lease.path);
  }
  doc["kept_for_min_age"] = plan.candidates.too_young;
  doc["deleted"] = deleted;
  return doc;
}

}  // namespace

ToolResult<void> prune_remote(RemoteStore& store, const PruneOptions& options) {
  MOSAICOR_ASSIGN_OR_RETURN(PrunePlan plan, plan_prune(store, options));
  const bool lines = !options.json && !quiet_output();
  // Candidates are printed before the emptied folders are worked out, so the folder lines follow
  // them.
  if (lines) print_candidates(plan, options);
  // Read only when there is something to delete: older releases are
  // otherwise not opened.
  MOSAICOR_ASSIGN_OR_RETURN(plan.emptied,
                            emptied_releases(store, plan.releases.dropped,
                                             plan.candidates.unreferenced,
                                             options.max_catalog_bytes),
                            [](const ToolError& error) { return prune_error(error.message()); });
  if (lines) {
    for (const std::string& generated_at : plan.emptied) {
      fmt::print("mosaicor-publish: release folder {} names unreferenced files\n",
                 kept_release_dir(generated_at));
    }
  }
  // Deletes only when asked to and when the plan has something to remove; otherwise the run only
  // reports.
  const bool deletes = options.delete_them && !plan.deletes_nothing();
  if (deletes) MOSAICOR_RETURN_IF_ERROR(carry_out_prune(store, plan));
  if (options.json) {
    // `deleted` records whether the deletes ran, not whether anything was found.
    fmt::print("{}\n", prune_json(plan, options, deletes).dump(2));
  } else if (lines && deletes) {
    fmt::print("mosaicor-publish: deleted {}; {} freed\n", plan.summary(),
               human_size(plan.unreferenced_bytes));
  } else if (lines) {
    fmt::print("mosaicor-publish: {}{}\n", plan.summary(),
               plan.deletes_nothing() ? "" : "; run again with --yes to delete them");
  }
  return {};
}

}  // namespace mosaicor
