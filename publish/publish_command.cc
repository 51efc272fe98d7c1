/*
 * Runs one publish of the release in an output directory to a channel of a remote. A shared lock
 * on the output directory is held first, then the local release is read and a lease on the remote
 * is taken. The live release is then read, and an unreadable or newer live release stops the run
 * unless the options allow it. The release is signed for the channel, and an optional listing of
 * the content directories is made. make_plan turns all of this into phases, which are printed and
 * sent, or sent and reported as one JSON document. The lock and lease stay held in locals until
 * publish returns.
 */
#include "publish/publish_command.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/logging.h"
#include "common/dir_lock.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "publish/local_output.h"
#include "publish/prune.h"
#include "publish/publish_phases.h"
#include "publish/remote_lease.h"

namespace mosaicor {
namespace {

// Used as the error mapper for remote listings, so a failed listing reaches the user as a
// validation error with the client's message.
ToolError remote_error(const ClientError& error) { return ToolError::validation(error.message()); }

// The directories that hold what a release of `version` names beside its
// manifest.json and, for schema 2, boot.qma.
std::vector<std::string_view> content_dirs(uint32_t version) {
  // Any version other than 3 is treated as schema 2, whose digest-named files all live under the
  // shards directory.
  if (version == 3) return {layout::kPacksDir, layout::kBootDir, layout::kCatalogDir};
  return {layout::kShardsDir};
}

// A shared lock on the output directory for the whole run: a bake holds it
// exclusively, so neither starts while the other runs, and the release read
// here stays the one on disk. Refused at once rather than waited for, as
// between two bakes.
ToolResult<UniqueFd> lock_output(const std::string& dir) {
  // The descriptor is returned to the caller: the lock lasts exactly as long as the caller keeps
  // it.
  auto lock = lock_directory(dir, LockMode::kShared);
  if (lock) return std::move(*lock);
  if (lock.error().in_use) {
    return std::unexpected(
        ToolError::validation(fmt::format("output dir {} is in use by a bake", quoted_form(dir))));
  }
  // A failure to open the directory is reported as a read error; any other locking failure is
  // reported as a lock error.
  return std::unexpected(ToolError::io(std::string_view(lock.error().step) == "open" ? "read" : "lock",
                                       dir, lock.error().error));
}

// The plan and what became of it as one JSON document.
nlohmann::ordered_json publish_json(const Release& local, const std::optional<Release>& current,
                                    const PublishOptions& options, const PublishPlan& plan,
                                    const std::optional<SignedChannelManifest>& signed_manifest) {
  // With no current release, release_json gets null and "replacing" becomes JSON null.
  nlohmann::ordered_json doc = release_json(local, current ? &*current : nullptr, options.remote);
  add_channel_json(doc, options.channel.name, signed_manifest);
  // True only when the live manifest text equals the local one byte for byte; in that case nothing
  // is re-sent.
  doc["already_published"] = current && current->manifest_text == local.manifest_text;
  doc["phases"] = phases_json(plan);
  doc["dry_run"] = options.dry_run;
  // The document is printed only after run_phases succeeded, so "published" true means every phase
  // was sent.
  doc["published"] = !options.dry_run;
  return doc;
}

// The error for a live manifest.json that cannot be read, with the ways on.
ToolResult<void> unreadable_manifest(RemoteStore& store, const PublishOptions& options,
                                     const std::string& why) {
  // A failure to list releases/ is returned in place of the unreadable-manifest error.
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> kept, complete_release_dirs(store));
  // The channel flag is added only for a non-default channel, so the suggested command can be
  // copied as is.
  const std::string to_channel = options.channel.name == kDefaultChannel
                                     ? ""
                                     : fmt::format(" --channel {}", options.channel.name);
  std::string rollback;
  // The rollback hint is offered only when at least one complete release is kept; kept is newest
  // first, so front() is the newest.
  if (!kept.empty()) {
    rollback = fmt::format(
        ", or put back a release kept under releases/ (the newest is {}): mosaicor-publish "
        "rollback {} --to {}{}",
        kept.front(), quoted_form(options.remote), kept.front(), to_channel);
  }
  return std::unexpected(ToolError::validation(fmt::format(
      "{}; the live manifest cannot be read, and nothing was sent. Replace it with this output's "
      "release: run the publish again with --replace-unreadable-manifest{}",
      why, rollback)));
}

// Refuses, unless allowed, to put `local` over a release baked after it:
// going back is a rollback's, which puts back a release kept whole.
ToolResult<void> refuse_older(const Release& local, const std::optional<Release>& current,
                              const PublishOptions& options) {
  // Passes when there is no live release or an equal generated_at; only a strictly earlier local
  // release is refused.
  if (options.allow_older || !current || local.generated_at >= current->generated_at) return {};
  return std::unexpected(ToolError::validation(fmt::format(
      "{} was baked before {}, which {} serves; nothing was sent. To go back to a release the "
      "remote keeps, use mosaicor-publish rollback {} --to GENERATED_AT (mosaicor-publish "
      "releases lists them); to publish this bake over it anyway, add --allow-older",
      local.name(), current->name(), quoted_form(options.remote), options.remote)));
}

}  // namespace

ToolResult<void> publish(RemoteStore& store, const PublishOptions& options) {
  // Taken before the local release is read, so a bake cannot rewrite the output directory while
  // this run reads and sends it.
  MOSAICOR_ASSIGN_OR_RETURN(const UniqueFd lock, lock_output(options.output_dir));
  MOSAICOR_ASSIGN_OR_RETURN(const Release local,
                            read_local_release(options.output_dir, options.max_catalog_bytes));
  // Kept in a named local so the lease lasts until publish returns, past the manifest phase and
  // its confirmation.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<RemoteLease> lease,
                            take_release_lease(store, "publish", options.dry_run));
  const std::string manifest_path = channel_manifest_path(options.channel.name);
  // missing_catalogs_ok lets a live release whose catalogs are gone still be read, so this publish
  // can replace it.
  MOSAICOR_ASSIGN_OR_RETURN(
      const LiveRelease live,
      read_live_release(store, channel_dir(options.channel.name),
                        quoted_form(store.locate(manifest_path)),
                        {.missing_catalogs_ok = true, .max_catalog_bytes = options.max_catalog_bytes}));
  // Stops before signing or sending anything; with --replace-unreadable-manifest the run goes on
  // as if replacing it.
  if (!live.unreadable.empty() && !options.replace_unreadable_manifest) {
    return unreadable_manifest(store, options, live.unreadable);
  }
  const std::optional<Release>& current = live.release;
  MOSAICOR_RETURN_IF_ERROR(refuse_older(local, current, options));
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<SignedChannelManifest> signed_manifest,
                            sign_for_channel(store, options.channel, local,
                                             current ? &*current : nullptr));
  std::optional<FileSizes> listing;
  // With --full-listing, the plan compares against what the remote actually lists, not what the
  // current release claims. Files lost remotely are therefore sent again. Sizes are keyed by path.
  if (options.full_listing) {
    listing.emplace();
    for (const std::string_view dir : content_dirs(local.version)) {
      MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, store.list_files(dir),
                                remote_error);
      for (const ListedFile& file : listed) listing->emplace(file.path, file.size);
    }
  }
  // Only asked when a different release is going live; when the text matches, the previous-release
  // phase sends nothing anyway.
  bool current_kept = false;
  if (current && current->manifest_text != local.manifest_text) {
    MOSAICOR_ASSIGN_OR_RETURN(current_kept, is_kept(store, *current));
  }

  // The plan holds pointers to local, current and listing, which all outlive every use of the plan
  // in this function.
  const PublishPlan plan = make_plan({.source = {.dir = options.output_dir},
                                      .remote = options.remote,
                                      .local = &local,
                                      .current = current ? &*current : nullptr,
                                      .listing = listing ? &*listing : nullptr,
                                      .links = options.links,
                                      .current_kept = current_kept,
                                      .manifest_path = manifest_path,
                                      .manifest_bytes = signed_manifest
                                                            ? std::optional(signed_manifest->envelope)
                                                            : std::nullopt});
  // The heading's wording, checked in order: unreadable manifest, then identical release, then
  // another release.
  std::string replacing = "the remote holds no release yet";
  if (!live.unreadable.empty()) {
    replacing = "replacing an unreadable manifest";
  } else if (current && current->manifest_text == local.manifest_text) {
    replacing = "already published";
  } else if (current) {
    replacing = fmt::format("replacing {}", current->name());
  }
  // In JSON mode, run_phases prints no per-phase lines, so standard output carries only the
  // document.
  if (options.json) {
    // Printed once the outcome is known; a failure is the Error: line alone.
    if (!options.dry_run) {
      MOSAICOR_RETURN_IF_ERROR(run_phases(store, plan, local, false));
    }
    fmt::print("{}\n", publish_json(local, current, options, plan, signed_manifest).dump(2));
    return {};
  }
  const std::string to_channel = options.channel.name == kDefaultChannel
                                     ? ""
                                     : fmt::format(" channel {}", options.channel.name);
  print_plan(fmt::format("{} (manifest v{}) to {}{}, {}{}", local.name(), local.version,
                         quoted_form(options.remote), to_channel, replacing,
                         signing_note(signed_manifest)),
             plan, options.dry_run);
  // A dry run ends after printing the plan; nothing reaches the remote.
  if (options.dry_run) return {};
  MOSAICOR_RETURN_IF_ERROR(run_phases(store, plan, local));
  // -q suppresses only the success line; errors were already returned above.
  if (quiet_output()) return {};
  fmt::print("mosaicor-publish: release {} published to {}{}\n", local.generated_at,
             quoted_form(options.remote), to_channel);
  return {};
}

}  // namespace mosaicor
