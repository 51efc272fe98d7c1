/*
 * Brings a release kept under releases/ back live on a channel. rollback takes the remote's lease
 * and reads the live release and the kept one. It refuses when anything the kept one names is
 * gone, asks sign_for_channel for a signed channel manifest, then builds a publish plan whose
 * source is the kept folder and runs its phases. target_dir turns --to into that folder, and
 * holds_boot_pack with boot_pack_from_kept decide where a schema 2 boot.qma comes from. Output is
 * either printed plan lines or one JSON document.
 */
#include "publish/rollback.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/logging.h"
#include "common/expected_macros.h"
#include "common/bytes.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/manifest_v3.h"
#include "publish/prune.h"
#include "publish/publish_phases.h"
#include "publish/remote_lease.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

// Every refusal in this file comes before any write, so its message can say that nothing changed.
ToolError refused(const std::string& what) {
  return ToolError::validation(fmt::format("{}; nothing was changed", what));
}

std::string where(const Transport& transport, const std::string& relative) {
  return quoted_form(transport.locate(relative));
}

// The folder under releases/ that `to` names: a generated_at as it is, a
// schema 3 release number through the manifests kept there.
// The most of a kept release read through one copy of it; a larger one is
// read file by file.
constexpr uint64_t kKeptReleaseCopyBytes = uint64_t{1} << 30;

// A generated_at is used as it stands; otherwise --to must be 1 to 19 digits. That always fits a
// uint64_t, because 9999999999999999999 is below 2^64, so stoull cannot overflow. The number is
// then looked up by reading each complete kept folder's manifest in turn, and the first whose
// schema 3 release equals it wins.
ToolResult<std::string> target_dir(Transport& transport, const std::string& to) {
  if (is_release_timestamp(to)) return kept_release_dir(to);
  if (to.empty() || to.size() > 19 || !std::ranges::all_of(to, [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::unexpected(refused(fmt::format(
        "--to {} is neither a generated_at (2026-03-01T08:05:09Z) nor a release number",
        quoted_form(to))));
  }
  const uint64_t number = std::stoull(to);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> dirs, complete_release_dirs(transport));
  for (const std::string& generated_at : dirs) {
    const std::string manifest = kept_release_dir(generated_at) + std::string(layout::kManifest);
    auto fetched = transport.fetch(manifest, kManifestMaxBytes);
    if (!fetched) return std::unexpected(ToolError::validation(fetched.error().message()));
    MOSAICOR_ASSIGN_OR_RETURN(const std::string text,
                              baked_manifest_text(std::move(fetched->bytes), where(transport, manifest)));
    const auto parsed = parse_manifest_v3(text);
    // A manifest that does not parse as schema 3 is passed over rather than treated as an error,
    // so folders of older schemas are skipped.
    if (parsed && parsed->release == number) return kept_release_dir(generated_at);
  }
  return std::unexpected(refused(fmt::format("no release {} is kept under {}", number,
                                             where(transport, "releases/"))));
}

// Whether the file at `path` holds the boot pack `release` names; nothing
// when it is not there.
ToolResult<std::optional<bool>> holds_boot_pack(Transport& transport, const std::string& path,
                                                const Release& release) {
  // The manifest's boot_size is the fetch cap, so a larger file fails as too large, which is read
  // as a different pack.
  auto fetched = transport.fetch(path, release.boot_size);
  if (!fetched) {
    switch (fetched.error().kind()) {
      case ClientError::Kind::kNotFound: return std::nullopt;
      case ClientError::Kind::kTooLarge: return false;
      default: return std::unexpected(ToolError::validation(fetched.error().message()));
    }
  }
  // Both size and SHA-256 must match the manifest; a shorter file fails on size alone.
  return fetched->bytes.size() == release.boot_size &&
         sha256_hex(as_bytes(fetched->bytes)) == release.boot_sha256;
}

// Whether schema 2's boot.qma comes back from the copy kept in `dir`
// (true) or is live already (false). A folder kept before boot.qma was
// copied with it has none: the live one will do when it is the release's.
ToolResult<bool> boot_pack_from_kept(Transport& transport, const std::string& dir,
                                        const Release& release) {
  const std::string kept = dir + std::string(layout::kBootPack);
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<bool> in_dir,
                            holds_boot_pack(transport, kept, release));
  // A matching kept copy is used. A kept copy that differs refuses the rollback rather than
  // falling back to the live one. Only a missing kept copy lets the live boot.qma serve, and only
  // when it matches.
  if (in_dir && *in_dir) return true;
  if (in_dir) {
    return std::unexpected(refused(fmt::format(
        "{}: size or SHA-256 differ from its manifest.json", where(transport, kept))));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<bool> live,
                            holds_boot_pack(transport, std::string(layout::kBootPack), release));
  if (live && *live) return false;
  return std::unexpected(refused(fmt::format(
      "{} is not there, and the live {} is not the release's (its size or SHA-256 differ from "
      "the manifest's)",
      where(transport, kept), layout::kBootPack)));
}

nlohmann::ordered_json rollback_json(const Release& target, const std::optional<Release>& current,
                                     const RollbackOptions& options, const PublishPlan& plan,
                                     bool live,
                                     const std::optional<SignedChannelManifest>& signed_manifest) {
  nlohmann::ordered_json doc = release_json(target, current ? &*current : nullptr, options.remote);
  add_channel_json(doc, options.channel.name, signed_manifest);
  doc["already_live"] = live;
  doc["phases"] = phases_json(plan);
  doc["dry_run"] = options.dry_run;
  // True only when phases ran: not a dry run, and the target was not live already.
  doc["rolled_back"] = !options.dry_run && !live;
  return doc;
}

}  // namespace

ToolResult<void> rollback(RemoteStore& remote, const RollbackOptions& options) {
  const ReleaseReading reading{.missing_catalogs_ok = true,
                               .max_catalog_bytes = options.max_catalog_bytes};
  const std::string channel_path = channel_manifest_path(options.channel.name);
  // Taken before the live manifest is read; the optional stays in scope until rollback returns.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<RemoteLease> lease,
                            take_release_lease(remote, "rollback", options.dry_run));
  // A live manifest that cannot be read is replaced: a kept release is the
  // way back from it.
  MOSAICOR_ASSIGN_OR_RETURN(
      const LiveRelease serving,
      read_live_release(remote, channel_dir(options.channel.name), where(remote, channel_path),
                        reading));
  const std::optional<Release>& current = serving.release;
  MOSAICOR_ASSIGN_OR_RETURN(const std::string dir, target_dir(remote, options.to));
  // Its manifest, catalogs and boot pack are read in two runs, not two each.
  remote.read_from_copy(dir, kKeptReleaseCopyBytes);
  const std::string manifest = dir + std::string(layout::kManifest);
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<Release> kept,
                            read_release(remote, dir, where(remote, manifest), reading));
  if (!kept) {
    return std::unexpected(refused(fmt::format("{} is not there", where(remote, manifest))));
  }
  const Release& target = *kept;

  // Whatever a prune took since, before anything changes.
  const FileSizes needed = target.version == 3 ? target.named_files() : target.content;
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::string> missing, missing_files(remote, needed));
  missing.insert(missing.end(), target.missing_catalogs.begin(), target.missing_catalogs.end());
  if (!missing.empty()) {
    std::ranges::sort(missing);
    return std::unexpected(refused(fmt::format("{} cannot come back: {}", target.name(),
                                               describe_missing(missing))));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<SignedChannelManifest> signed_manifest,
                            sign_for_channel(remote, options.channel, target,
                                             current ? &*current : nullptr));
  // Already live means the same manifest bytes are served and no signed channel manifest is to be
  // written; a new signature makes even the same release a change.
  const bool live = current && current->manifest_text == target.manifest_text && !signed_manifest;
  bool boot_from_kept = false;
  // Schema 3 names its boot pack by digest, so only schema 2 needs the kept-or-live check.
  if (target.version < 3 && !live) {
    MOSAICOR_ASSIGN_OR_RETURN(boot_from_kept, boot_pack_from_kept(remote, dir, target));
  }
  bool current_kept = false;
  // Only asked when something will be replaced; the answer goes to the plan as current_kept.
  if (current && !live) {
    MOSAICOR_ASSIGN_OR_RETURN(current_kept, is_kept(remote, *current));
  }

  const PublishPlan plan = make_plan(
      {.source = {.kind = ReleaseSource::Kind::kKeptRelease,
                  .dir = dir,
                  .boot_pack_in_dir = boot_from_kept},
       .remote = options.remote,
       .local = &target,
       .current = current ? &*current : nullptr,
       .links = options.links,
       .current_kept = current_kept,
       .manifest_path = channel_path,
       .manifest_bytes = signed_manifest ? std::optional(signed_manifest->envelope) : std::nullopt});
  // With --json, even a dry run goes on to print the JSON document; run_phases is still skipped by
  // the dry_run test below.
  if (!options.json) {
    print_plan(fmt::format("rollback of {}{} to {} (manifest v{}), {}{}",
                           quoted_form(options.remote),
                           options.channel.name == kDefaultChannel
                               ? ""
                               : fmt::format(" channel {}", options.channel.name),
                           target.name(), target.version,
                           live      ? std::string("already live")
                           : current ? fmt::format("replacing {}", current->name())
                           : !serving.unreadable.empty() ? std::string("replacing an unreadable manifest")
                                     : std::string("the remote holds no release"),
                           signing_note(signed_manifest)),
               plan, options.dry_run);
    if (options.dry_run) return {};
  }
  if (!options.dry_run && !live) {
    MOSAICOR_RETURN_IF_ERROR(run_phases(remote, plan, target, !options.json));
  }
  if (options.json) {
    fmt::print("{}\n", rollback_json(target, current, options, plan, live, signed_manifest).dump(2));
  } else if (!live && !quiet_output()) {
    fmt::print("mosaicor-publish: {} is live again on {}\n", target.name(),
               quoted_form(options.remote));
  }
  return {};
}

}  // namespace mosaicor
