/*
 * Reports, and with delete_them removes, shard files on a remote that are referenced neither by
 * the current release nor by the newest `keep` complete releases under releases/. It gathers the
 * shard paths those manifests name, lists shards/, and keeps only paths that have a shard's shape
 * and are unreferenced. Before deleting, it rereads manifest.json and aborts if it changed, then
 * passes every path to a single rclone delete on standard input. Failures before that point are
 * worded to say nothing was deleted.
 */
#include "tools/publish/prune.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/src/expected_macros.h"
#include "common/src/quote.h"
#include "manifest/src/layout.h"
#include "tools/publish/release.h"
#include "tools/publish/remote_path.h"
#include "tools/publish/remote_state.h"

namespace mosaicor {

namespace {

// Accepts lower-case digits only. An empty view passes, so callers fix the length first.
bool is_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

// Whether `path` has the shape of a shard of either schema, rather than a
// convention path: shards/{64 hex}.bin or shards/{p}/{32 hex}.bin.
bool is_shard_path(std::string_view path) {
  const std::string prefix = fmt::format("{}/", layout::kShardsDir);
  if (!path.starts_with(prefix) || !path.ends_with(".bin")) return false;
  path.remove_prefix(prefix.size());
  path.remove_suffix(4);
  // 64 digits is the schema 1 shape. 35 characters is a 2-character prefix, a '/', and 32 digits,
  // where the prefix must repeat the name's first two digits. Any other path, such as a convention
  // path, is never a candidate.
  if (path.size() == 64) return is_hex(path);
  return path.size() == 35 && path[2] == '/' && is_hex(path.substr(3)) &&
         path.substr(0, 2) == path.substr(3, 2);
}

ToolError prune_error(const std::string& what) {
  return ToolError::validation(fmt::format("{}; nothing was deleted", what));
}

// The newest `keep` complete releases under releases/: a directory without
// its manifest.json is a copy that did not finish and names nothing.
ToolResult<std::vector<Release>> kept_releases(const RemoteState& state, uint32_t keep) {
  ASSIGN_OR_RETURN(std::vector<std::string> dirs, state.list_dirs("releases"));
  // Directories whose names are not release timestamps are dropped; the rest are sorted in
  // descending text order.
  std::erase_if(dirs, [](const std::string& dir) { return !is_release_timestamp(dir); });
  std::ranges::sort(dirs, std::greater<>());
  std::vector<Release> kept;
  for (const std::string& dir : dirs) {
    // An incomplete directory is skipped without counting toward keep; a keep of 0 keeps none.
    if (kept.size() == keep) break;
    ASSIGN_OR_RETURN(std::optional<Release> release,
                     state.release(fmt::format("releases/{}/", dir), false));
    if (release) kept.push_back(std::move(*release));
  }
  return kept;
}

}  // namespace

ToolResult<void> prune_remote(const Rclone& rclone, const PruneOptions& options) {
  const RemoteState state(rclone, options.remote);
  ASSIGN_OR_RETURN(std::optional<Release> current, state.release("", false), [](ToolError error) {
    return prune_error(error.message());
  });
  if (!current) {
    return std::unexpected(prune_error(fmt::format(
        "{} holds no manifest.json", quoted_form(remote_join(options.remote, "")))));
  }
  ASSIGN_OR_RETURN(const std::vector<Release> kept, kept_releases(state, options.keep),
                   [](ToolError error) { return prune_error(error.message()); });
  std::unordered_set<std::string> referenced;
  // Anything outside the union of all kept manifests' shard paths is a candidate.
  for (const auto& [path, size] : current->shards) referenced.insert(path);
  for (const Release& release : kept) {
    for (const auto& [path, size] : release.shards) referenced.insert(path);
  }

  ASSIGN_OR_RETURN(const FileSizes listed, state.list_files(std::string(layout::kShardsDir)),
                   [](ToolError error) { return prune_error(error.message()); });
  std::vector<std::pair<std::string, uint64_t>> unreferenced;
  for (const auto& [path, size] : listed) {
    if (is_shard_path(path) && !referenced.contains(path)) unreferenced.emplace_back(path, size);
  }
  // Sorted by path and then size, so the report is stable.
  std::ranges::sort(unreferenced);
  uint64_t bytes = 0;
  for (const auto& [path, size] : unreferenced) {
    fmt::print("mosaicor-publish: unreferenced {} ({} bytes)\n", path, size);
    bytes += size;
  }
  const std::string summary =
      fmt::format("{} unreferenced shard{}, {} bytes (kept: the current release and {} of {} "
                  "under releases/)",
                  unreferenced.size(), unreferenced.size() == 1 ? "" : "s", bytes, kept.size(),
                  options.keep);
  // Without deletion requested, or with nothing to delete, only the report is printed.
  if (!options.delete_them || unreferenced.empty()) {
    fmt::print("mosaicor-publish: {}{}\n", summary,
               unreferenced.empty() ? "" : "; run again with --yes to delete them");
    return {};
  }

  // A publish that finished meanwhile may name some of them.
  ASSIGN_OR_RETURN(const std::optional<std::string> manifest_now,
                   state.read(std::string(layout::kManifest)),
                   [](ToolError error) { return prune_error(error.message()); });
  // The full manifest texts are compared; a manifest that is now absent also counts as changed.
  if (manifest_now != current->manifest_text) {
    return std::unexpected(prune_error("the remote's manifest.json changed during the prune"));
  }
  std::string list;
  for (const auto& [path, size] : unreferenced) list += path + "\n";
  // Flushes the listing before rclone writes its own output.
  std::fflush(stdout);
  // --files-from-raw - makes rclone read the newline-separated paths from standard input, relative
  // to the remote.
  const RcloneResult result = rclone.run({.args = {"delete", "--files-from-raw", "-"},
                                          .paths = {options.remote},
                                          .input = std::move(list)});
  // An interrupt is treated as a failure even when rclone exited with status 0.
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(
        ToolError::validation(fmt::format("delete: {}", describe_failure("delete", result))));
  }
  fmt::print("mosaicor-publish: deleted {}; {} bytes freed\n", summary, bytes);
  return {};
}

}  // namespace mosaicor
