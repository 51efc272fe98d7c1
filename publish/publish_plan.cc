/*
 * Decides what a publish or a rollback sends, as six phases built in a fixed order. The order is:
 * content, boot pack, convention paths, previous release, catalogs, then manifest. Each phase
 * compares the release going live with what the remote is taken to hold and keeps only the files
 * missing there or changed. What the remote holds comes from a listing, the current release's
 * named files, or a kept release assumed whole. Digest-named files use the immutable cache class
 * and are skipped on the same size, while changed files use the mutable class and are always sent.
 * The rest of the file turns a plan into JSON or one printed line per phase.
 */
#include "publish/publish_plan.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/human_size.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "publish/rclone.h"
#include "publish/remote_path.h"

namespace mosaicor {

namespace {

// Files sent as they are; rclone checks nothing more than that a file of
// the same name and size is there (a shard's name is its content).
const CopyOptions kShardCopy = {.cache = CacheClass::kImmutable, .skip = SkipWhen::kSameSize};
// Files the plan found changed: always sent.
const CopyOptions kMutableCopy = {.cache = CacheClass::kMutable, .skip = SkipWhen::kNever};

// Local checks only make sense for files on disk, so a phase whose source is a kept release on the
// remote gets kNone and is copied within the remote. failure prefixes errors, e.g. "packs phase
// failed: ".
PhasePlan phase(std::string name, const PlanInputs& inputs, CopyOptions copy,
                PhaseCheck check = PhaseCheck::kNone) {
  const bool from_output = inputs.source.kind == ReleaseSource::Kind::kOutputDir;
  PhasePlan plan{.name = std::move(name),
                 .source = inputs.source.dir,
                 .from_remote = !from_output,
                 .copy = std::move(copy),
                 .check = from_output ? check : PhaseCheck::kNone};
  plan.failure = fmt::format("{} phase failed: ", plan.name);
  return plan;
}

bool from_kept_release(const PlanInputs& inputs) {
  return inputs.source.kind == ReleaseSource::Kind::kKeptRelease;
}

bool listed_with_size(const FileSizes& listing, const std::string& path, uint64_t size) {
  const auto found = listing.find(path);
  return found != listing.end() && found->second == size;
}

// The files named by their digest that the remote holds, with their
// sizes: as listed, or as its current release names them. A kept release
// is there whole: the rollback that plans it checked.
FileSizes remote_files(const PlanInputs& inputs) {
  // A kept release is taken to be on the remote whole, so its content and boot pack plan nothing
  // to send.
  if (from_kept_release(inputs)) return inputs.local->named_files();
  // When both are available, a real listing takes precedence over the names in the current
  // release.
  if (inputs.listing != nullptr) return *inputs.listing;
  return inputs.current != nullptr ? inputs.current->named_files() : FileSizes{};
}

PhasePlan plan_content(const PlanInputs& inputs, const FileSizes& remote) {
  // A file is skipped only when the remote has its path with the same size. Sorting keeps the
  // phase's file order stable between runs.
  PhasePlan plan =
      phase(inputs.local->version == 3 ? "packs" : "shards", inputs, kShardCopy, PhaseCheck::kShards);
  for (const auto& [path, size] : inputs.local->content) {
    if (listed_with_size(remote, path, size)) continue;
    plan.files.push_back(path);
    plan.bytes += size;
  }
  std::ranges::sort(plan.files);
  return plan;
}

PhasePlan plan_boot_pack(const PlanInputs& inputs, const FileSizes& remote) {
  const Release& local = *inputs.local;
  // A schema 3 boot pack is named by its digest, so a matching path and size mean it is already
  // there.
  if (local.version == 3) {
    PhasePlan plan = phase("boot pack", inputs, kShardCopy, PhaseCheck::kBootPack);
    if (!listed_with_size(remote, local.boot_path, local.boot_size)) {
      plan.files.push_back(local.boot_path);
      plan.bytes = local.boot_size;
    }
    return plan;
  }
  PhasePlan plan =
      phase(std::string(layout::kBootPack), inputs, kMutableCopy, PhaseCheck::kBootPack);
  // A kept schema 2 release whose folder lacks boot.qma has nothing to restore for this phase.
  if (from_kept_release(inputs) && !inputs.source.boot_pack_in_dir) return plan;
  const Release* current = inputs.current;
  // Schema 2's boot.qma has a fixed name, so it is sent unless the current release names the same
  // path with the same sha256 and size.
  if (current == nullptr || current->boot_path != local.boot_path ||
      current->boot_sha256 != local.boot_sha256 || current->boot_size != local.boot_size) {
    plan.files.emplace_back(layout::kBootPack);
    plan.bytes = local.boot_size;
  }
  return plan;
}

// The digest the current release gives `file_id` in `catalog`, or null.
const CatalogEntry* current_entry(const ReleaseCatalog* catalog, uint32_t file_id) {
  if (catalog == nullptr) return nullptr;
  const auto& entries = catalog->contents.entries;
  // lower_bound by file_id relies on entries being sorted by file_id, and returns the first entry
  // of a repeated id.
  const auto found = std::ranges::lower_bound(entries, file_id, {}, &CatalogEntry::file_id);
  return found != entries.end() && found->file_id == file_id ? &*found : nullptr;
}

// A kept release has no directory of links: they are made anew, as
// symbolic links, or as copies within the remote of the shards they name
// ("../{p}/{h}.bin" from shards/{slug}/), whose sizes are `sizes`.
void links_from_remote(PhasePlan& links, bool keep, const std::vector<uint64_t>& sizes) {
  // With kept links, the links are staged as fresh symbolic links in a scratch directory; nothing
  // is read from the remote.
  if (keep) {
    links.stage_links = true;
    links.from_remote = false;
    links.source.clear();
    return;
  }
  links.source.clear();
  std::unordered_set<std::string> counted;
  for (size_t i = 0; i < links.link_targets.size(); ++i) {
    // substr(3) drops the leading "../". For example, a target "../ab/cd.bin" becomes kShardsDir
    // followed by "/ab/cd.bin", the shard to copy.
    links.copied_from.push_back(
        fmt::format("{}/{}", layout::kShardsDir, std::string_view(links.link_targets[i]).substr(3)));
    // Bytes are counted once per distinct shard, matching copy_renamed, which fetches each source
    // once even when several links name it.
    if (counted.insert(links.copied_from.back()).second) links.copied_from_bytes += sizes[i];
  }
}

PhasePlan plan_links(const PlanInputs& inputs) {
  const bool keep = inputs.links == LinksMode::kKeep;
  CopyOptions copy = kMutableCopy;
  copy.symlinks = keep ? SymlinkMode::kKeep : SymlinkMode::kFollow;
  PhasePlan plan = phase("convention paths", inputs, std::move(copy), PhaseCheck::kLinks);
  // Schema 3 has no convention paths, so the phase stays empty and prints as unchanged.
  if (inputs.local->version == 3) return plan;
  if (inputs.links == LinksMode::kSkip) {
    plan.skipped = true;
    plan.note = "skipped (--links skip)";
    return plan;
  }
  plan.note = keep ? "as symbolic links" : "copies of their shards";
  std::vector<uint64_t> sizes;  // of each link's shard
  for (const ReleaseCatalog& catalog : inputs.local->catalogs) {
    const ReleaseCatalog* current =
        inputs.current != nullptr ? inputs.current->catalog(catalog.label) : nullptr;
    // first and previous_id skip repeats of a file id only when they sit next to each other, as
    // sorted catalogs have them.
    uint32_t previous_id = 0;
    bool first = true;
    for (const CatalogEntry& entry : catalog.contents.entries) {
      // A repeated file id has one link, made for its first entry.
      if (!first && entry.file_id == previous_id) continue;
      first = false;
      previous_id = entry.file_id;
      const std::string path = layout::link_path(catalog.label, entry.file_id);
      const std::string target = layout::link_target(hex_encode_16(entry.digest));
      const CatalogEntry* was = current_entry(current, entry.file_id);
      // A link counts as present when the current release gave the same id the same digest. With a
      // listing, the remote must also show it: the rclone link name when keeping links, or the
      // path at the shard's size when copying.
      bool there = was != nullptr && was->digest == entry.digest;
      if (there && inputs.listing != nullptr) {
        there = keep ? inputs.listing->contains(path + kRcloneLinkSuffix)
                     : listed_with_size(*inputs.listing, path, entry.size);
      }
      if (there) continue;
      plan.files.push_back(path);
      plan.link_targets.push_back(target);
      sizes.push_back(entry.size);
      // A kept symbolic link costs the length of its target text; a copy costs the whole shard's
      // size.
      plan.bytes += keep ? target.size() : entry.size;
    }
  }
  // Links for a kept release are rebuilt from the targets, since it has no link directory to copy
  // from.
  if (from_kept_release(inputs)) links_from_remote(plan, keep, sizes);
  return plan;
}

PhasePlan plan_previous_release(const PlanInputs& inputs) {
  PhasePlan plan = phase("previous release", inputs,
                         {.cache = CacheClass::kMutable, .skip = SkipWhen::kSameSizeAndTime});
  const Release* current = inputs.current;
  // Nothing needs saving when the remote has no release or the same release is being republished.
  if (current == nullptr || current->manifest_text == inputs.local->manifest_text) return plan;
  const std::string dir = kept_release_dir(current->generated_at);
  // is_kept found the current release already complete under releases/, so it is not copied again.
  if (inputs.current_kept) {
    plan.note = fmt::format("already in {}", dir);
    plan.skipped = true;
    return plan;
  }
  // Copied within the remote, server-side where the remote can.
  plan.source = "";
  // An empty source with from_remote means the files are copied from the remote's root into the
  // releases/ folder.
  plan.from_remote = true;
  plan.destination = dir;
  plan.note = fmt::format("to {}", dir);
  plan.bytes += current->manifest_text.size();
  // Schema 3 names nothing else that a later release overwrites; its
  // manifest is kept as baked, even when a channel serves it signed.
  if (current->version == 3) {
    plan.files.emplace_back(layout::kManifest);
    // The manifest is written from its text in memory rather than copied from the remote.
    plan.contents.push_back(current->manifest_text);
    return plan;
  }
  for (const ReleaseCatalog& catalog : current->catalogs) {
    plan.files.push_back(catalog.path);
    plan.bytes += catalog.bytes.size();
  }
  // The boot pack joins the catalogs because schema 2's fixed names would be overwritten by the
  // release going live.
  plan.files.push_back(current->boot_path);
  plan.bytes += current->boot_size;
  // Its manifest.json last: once there, the copy is complete.
  plan.files_after.emplace_back(layout::kManifest);
  return plan;
}

PhasePlan plan_catalogs(const PlanInputs& inputs, const FileSizes& remote) {
  // Schema 3 catalog names are immutable, so a catalog is skipped when it is listed with the same
  // size. Schema 2 catalogs are compared with the current release by path and exact bytes.
  const bool immutable = inputs.local->version == 3;
  PhasePlan plan =
      phase("catalogs", inputs,
            immutable ? CopyOptions{.cache = CacheClass::kImmutable,
                                    .skip = SkipWhen::kSameSizeAndTime}
                      : kMutableCopy);
  for (const ReleaseCatalog& catalog : inputs.local->catalogs) {
    if (immutable) {
      if (listed_with_size(remote, catalog.path, catalog.bytes.size())) continue;
    } else {
      const ReleaseCatalog* current =
          inputs.current != nullptr ? inputs.current->catalog(catalog.label) : nullptr;
      if (current != nullptr && current->path == catalog.path && current->bytes == catalog.bytes) {
        continue;
      }
    }
    plan.files.push_back(catalog.path);
    // The bytes travel with the plan, so send_planned writes exactly what was read, even if the
    // output directory changes later.
    plan.contents.push_back(catalog.bytes);
    plan.bytes += catalog.bytes.size();
  }
  return plan;
}

// A signed manifest is sent whenever there is one: it was signed because
// the channel needs it.
PhasePlan plan_manifest(const PlanInputs& inputs) {
  PhasePlan plan = phase(inputs.manifest_path, inputs, kMutableCopy);
  // Set after phase(), so even a phase from a kept release gets the named-file confirmations
  // before and after the manifest lands.
  plan.check = PhaseCheck::kNamedFiles;
  if (inputs.manifest_bytes || inputs.current == nullptr ||
      inputs.current->manifest_text != inputs.local->manifest_text) {
    plan.files.push_back(inputs.manifest_path);
    // The signed envelope is sent in place of the bare text whenever there is one.
    plan.contents.push_back(inputs.manifest_bytes.value_or(inputs.local->manifest_text));
    plan.bytes = plan.contents.back().size();
  }
  return plan;
}

}  // namespace

PublishPlan make_plan(const PlanInputs& inputs) {
  PublishPlan plan;
  plan.version = inputs.local->version;
  const FileSizes remote = remote_files(inputs);
  plan.content = plan_content(inputs, remote);
  plan.boot_pack = plan_boot_pack(inputs, remote);
  plan.links = plan_links(inputs);
  plan.previous_release = plan_previous_release(inputs);
  plan.catalogs = plan_catalogs(inputs, remote);
  plan.manifest = plan_manifest(inputs);
  return plan;
}

PublishPlan make_channel_plan(const std::string& remote, const std::string& path,
                              const std::string& envelope) {
  PublishPlan plan;
  // A channel plan only writes a signed envelope, with no content phases; its failure prefix names
  // the full remote path.
  plan.version = 3;
  plan.manifest = PhasePlan{.name = path,
                            .files = {path},
                            .bytes = envelope.size(),
                            .copy = kMutableCopy,
                            .contents = {envelope},
                            .failure = fmt::format("write {}: ", quoted_form(remote_join(remote, path)))};
  return plan;
}

nlohmann::ordered_json release_json(const Release& release, const Release* current,
                                    const std::string& remote) {
  nlohmann::ordered_json doc;
  doc["release"] = release.generated_at;
  doc["release_number"] =
      release.number != 0 ? nlohmann::ordered_json(release.number) : nlohmann::ordered_json();
  doc["manifest_version"] = release.version;
  doc["remote"] = remote;
  doc["replacing"] =
      current != nullptr ? nlohmann::ordered_json(current->generated_at) : nlohmann::ordered_json();
  return doc;
}

nlohmann::ordered_json phases_json(const PublishPlan& plan) {
  nlohmann::ordered_json phases = nlohmann::ordered_json::array();
  for (const PhasePlan* phase : plan.phases()) {
    phases.push_back({{"name", phase->name},
                      {"files", phase->file_count()},
                      {"bytes", phase->bytes},
                      {"note", phase->note}});
  }
  return phases;
}

std::string plan_line(const PhasePlan& phase) {
  const size_t count = phase.file_count();
  // An empty phase prints its note when skipped, otherwise "unchanged". For example, "catalogs:
  // unchanged".
  if (count == 0) {
    return phase.skipped ? fmt::format("{}: {}", phase.name, phase.note)
                         : fmt::format("{}: unchanged", phase.name);
  }
  std::string line = fmt::format("{}: {} file{}, {}", phase.name, count, count == 1 ? "" : "s",
                                 human_size(phase.bytes));
  // A note is appended in parentheses, for example "convention paths: 2 files, <size> (copies of
  // their shards)".
  if (!phase.note.empty()) line += fmt::format(" ({})", phase.note);
  return line;
}

}  // namespace mosaicor
