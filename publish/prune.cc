#include "publish/prune.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "publish/release.h"
#include "publish/remote_path.h"
#include "publish/remote_state.h"

namespace mosaicor {

namespace {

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
  if (path.size() == 64) return is_hex(path);
  return path.size() == 35 && path[2] == '/' && is_hex(path.substr(3)) &&
         path.substr(0, 2) == path.substr(3, 2);
}

// Whether `path` has the shape of a convention path:
// shards/{slug}/0x{8 hex}.bin, or that with rclone's link suffix.
bool is_link_path(std::string_view path) {
  if (path.ends_with(kRcloneLinkSuffix)) path.remove_suffix(std::string_view(kRcloneLinkSuffix).size());
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = path.substr(slash + 1);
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

// rclone cannot delete chosen symbolic links (its filters pass over them),
// so on a remote on the local file system they are removed here.
ToolResult<void> remove_symlinks(const std::string& root, const std::vector<std::string>& links) {
  for (const std::string& link : links) {
    const std::filesystem::path path = std::filesystem::path(root) / link;
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) continue;
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(ToolError::io("delete", path.string(), IoError::from_errno(errno)));
    }
  }
  return {};
}

ToolError prune_error(const std::string& what) {
  return ToolError::validation(fmt::format("{}; nothing was deleted", what));
}

// The newest `keep` complete releases under releases/: a directory without
// its manifest.json is a copy that did not finish and names nothing.
ToolResult<std::vector<Release>> kept_releases(const RemoteState& state, uint32_t keep) {
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::string> dirs, state.list_dirs("releases"));
  std::erase_if(dirs, [](const std::string& dir) { return !is_release_timestamp(dir); });
  std::ranges::sort(dirs, std::greater<>());
  std::vector<Release> kept;
  for (const std::string& dir : dirs) {
    if (kept.size() == keep) break;
    MOSAICOR_ASSIGN_OR_RETURN(std::optional<Release> release,
                     state.release(fmt::format("releases/{}/", dir), false));
    if (release) kept.push_back(std::move(*release));
  }
  return kept;
}

}  // namespace

ToolResult<void> prune_remote(const Rclone& rclone, const PruneOptions& options) {
  const RemoteState state(rclone, options.remote);
  MOSAICOR_ASSIGN_OR_RETURN(std::optional<Release> current, state.release("", false), [](ToolError error) {
    return prune_error(error.message());
  });
  if (!current) {
    return std::unexpected(prune_error(fmt::format(
        "{} holds no manifest.json", quoted_form(remote_join(options.remote, "")))));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<Release> kept, kept_releases(state, options.keep),
                   [](ToolError error) { return prune_error(error.message()); });
  std::unordered_set<std::string> referenced;
  for (const auto& [path, size] : current->shards) referenced.insert(path);
  for (const Release& release : kept) {
    for (const auto& [path, size] : release.shards) referenced.insert(path);
  }

  // Symbolic links are listed too where the remote holds them.
  const bool links = is_local_remote(options.remote);
  MOSAICOR_ASSIGN_OR_RETURN(const FileSizes listed,
                   state.list_files(std::string(layout::kShardsDir), links),
                   [](ToolError error) { return prune_error(error.message()); });
  const std::unordered_set<std::string> current_links = link_paths(*current);
  std::vector<std::pair<std::string, uint64_t>> unreferenced;
  std::vector<std::string> stale_links;
  for (const auto& [path, size] : listed) {
    if (is_shard_path(path)) {
      if (!referenced.contains(path)) unreferenced.emplace_back(path, size);
    } else if (is_link_path(path)) {
      std::string_view link = path;
      if (link.ends_with(kRcloneLinkSuffix)) {
        link.remove_suffix(std::string_view(kRcloneLinkSuffix).size());
      }
      if (!current_links.contains(std::string(link))) stale_links.push_back(path);
    }
  }
  std::ranges::sort(unreferenced);
  std::ranges::sort(stale_links);
  uint64_t bytes = 0;
  for (const auto& [path, size] : unreferenced) {
    fmt::print("mosaicor-publish: unreferenced {} ({} bytes)\n", path, size);
    bytes += size;
  }
  for (const std::string& path : stale_links) {
    fmt::print("mosaicor-publish: stale convention path {}\n", path);
  }
  const std::string summary = fmt::format(
      "{} unreferenced shard{}, {} bytes, and {} stale convention path{} (kept: the current "
      "release and {} of {} under releases/)",
      unreferenced.size(), unreferenced.size() == 1 ? "" : "s", bytes, stale_links.size(),
      stale_links.size() == 1 ? "" : "s", kept.size(), options.keep);
  if (!options.delete_them || (unreferenced.empty() && stale_links.empty())) {
    fmt::print("mosaicor-publish: {}{}\n", summary,
               unreferenced.empty() && stale_links.empty()
                   ? ""
                   : "; run again with --yes to delete them");
    return {};
  }

  // A publish that finished meanwhile may name some of them.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<std::string> manifest_now,
                   state.read(std::string(layout::kManifest)),
                   [](ToolError error) { return prune_error(error.message()); });
  if (manifest_now != current->manifest_text) {
    return std::unexpected(prune_error("the remote's manifest.json changed during the prune"));
  }
  std::string list;
  std::vector<std::string> symlinks;
  for (const auto& [path, size] : unreferenced) list += path + "\n";
  for (const std::string& path : stale_links) {
    if (path.ends_with(kRcloneLinkSuffix)) {
      symlinks.push_back(path.substr(0, path.size() - std::string_view(kRcloneLinkSuffix).size()));
    } else {
      list += path + "\n";
    }
  }
  std::fflush(stdout);
  if (!list.empty()) {
    const RcloneResult result = rclone.run(
        {.args = {"delete", "--files-from-raw", "-"}, .paths = {options.remote}, .input = list});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(
          ToolError::validation(fmt::format("delete: {}", describe_failure("delete", result))));
    }
  }
  MOSAICOR_RETURN_IF_ERROR(remove_symlinks(local_remote_path(options.remote), symlinks));
  fmt::print("mosaicor-publish: deleted {}; {} bytes freed\n", summary, bytes);
  return {};
}

}  // namespace mosaicor
