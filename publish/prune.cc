#include "publish/prune.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/human_size.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "publish/release.h"
#include "publish/remote_path.h"
#include "publish/rclone_transport.h"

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
  if (deleted.empty()) return emptied;
  std::unordered_set<std::string> gone;
  for (const ListedFile& file : deleted) gone.insert(file.path);
  for (const std::string& dir : dropped) {
    const std::string release_dir = fmt::format("releases/{}/", dir);
    MOSAICOR_ASSIGN_OR_RETURN(
        const std::optional<Release> release,
        read_release(transport, release_dir,
                     quoted_form(transport.locate(release_dir + std::string(layout::kManifest))),
                     {.missing_catalogs_ok = true, .max_catalog_bytes = max_catalog_bytes}));
    if (!release) continue;
    const bool needs_one = std::ranges::any_of(
        release->shards, [&](const auto& shard) { return gone.contains(shard.first); });
    if (needs_one) emptied.push_back(dir);
  }
  return emptied;
}

}  // namespace

ToolResult<ArchivedReleases> archived_releases(Transport& transport, uint32_t keep,
                                               uint64_t max_catalog_bytes) {
  ArchivedReleases archived;
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, transport.list_files("releases"),
                            [](const ClientError& error) {
                              return ToolError::validation(error.message());
                            });
  // releases/{generated_at}/manifest.json, newest first.
  std::vector<std::string> dirs;
  for (const ListedFile& file : listed) {
    std::string_view path = file.path;
    path.remove_prefix(std::string_view("releases/").size());
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || path.substr(slash + 1) != layout::kManifest) continue;
    if (is_release_timestamp(path.substr(0, slash))) dirs.emplace_back(path.substr(0, slash));
  }
  std::ranges::sort(dirs, std::greater<>());
  for (const std::string& dir : dirs) {
    if (archived.kept.size() == keep) {
      archived.dropped.push_back(dir);
      continue;
    }
    const std::string release_dir = fmt::format("releases/{}/", dir);
    MOSAICOR_ASSIGN_OR_RETURN(
        std::optional<Release> release,
        read_release(transport, release_dir,
                     quoted_form(transport.locate(release_dir + std::string(layout::kManifest))),
                     {.max_catalog_bytes = max_catalog_bytes}));
    if (release) archived.kept.push_back(std::move(*release));
  }
  return archived;
}

PruneCandidates classify_remote(const Release& current, const std::vector<Release>& kept,
                                const std::vector<ListedFile>& listed, int64_t now,
                                int64_t min_age_seconds) {
  std::unordered_set<std::string> referenced;
  for (const auto& [path, size] : current.shards) referenced.insert(path);
  for (const Release& release : kept) {
    for (const auto& [path, size] : release.shards) referenced.insert(path);
  }
  const std::unordered_set<std::string> current_links = link_paths(current);
  PruneCandidates candidates;
  for (const ListedFile& file : listed) {
    std::vector<ListedFile>* kind = nullptr;
    if (is_shard_path(file.path)) {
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

ToolResult<void> prune_remote(const Rclone& rclone, const PruneOptions& options) {
  // Symbolic links are listed too where the remote holds them.
  RcloneTransport transport(rclone, options.remote, is_local_remote(options.remote));
  const std::string where = quoted_form(transport.locate(std::string(layout::kManifest)));
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<Release> current,
                            read_release(transport, "", where,
                                         {.max_catalog_bytes = options.max_catalog_bytes}),
                            [](ToolError error) { return prune_error(error.message()); });
  if (!current) {
    return std::unexpected(prune_error(fmt::format(
        "{} holds no manifest.json", quoted_form(remote_join(options.remote, "")))));
  }
  MOSAICOR_ASSIGN_OR_RETURN(
      const ArchivedReleases archived,
      archived_releases(transport, options.keep, options.max_catalog_bytes),
      [](ToolError error) { return prune_error(error.message()); });
  const std::vector<Release>& kept = archived.kept;
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed,
                            transport.list_files(layout::kShardsDir),
                            [](const ClientError& error) { return prune_error(error.message()); });
  const PruneCandidates candidates = classify_remote(
      *current, kept, listed, static_cast<int64_t>(std::time(nullptr)), options.min_age_seconds);
  const auto& unreferenced = candidates.unreferenced;
  const auto& stale_links = candidates.stale_links;
  // The lines of the text output; --json prints one document at the end.
  const auto say = [&]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
    if (!options.json) fmt::print(format, std::forward<Args>(args)...);
  };
  uint64_t bytes = 0;
  for (const ListedFile& file : unreferenced) {
    say("mosaicor-publish: unreferenced {} ({} bytes)\n", file.path, file.size);
    bytes += file.size;
  }
  for (const ListedFile& file : stale_links) {
    say("mosaicor-publish: stale convention path {}\n", file.path);
  }
  if (candidates.too_young > 0) {
    say("mosaicor-publish: {} more modified within --min-age {}s, kept\n", candidates.too_young,
        options.min_age_seconds);
  }
  MOSAICOR_ASSIGN_OR_RETURN(
      const std::vector<std::string> emptied,
      emptied_releases(transport, archived.dropped, unreferenced, options.max_catalog_bytes),
      [](ToolError error) { return prune_error(error.message()); });
  for (const std::string& generated_at : emptied) {
    say("mosaicor-publish: release folder releases/{}/ names unreferenced shards\n", generated_at);
  }
  const auto print_json = [&](bool deleted) {
    if (!options.json) return;
    nlohmann::ordered_json doc;
    doc["remote"] = options.remote;
    doc["current_release"] = current->generated_at;
    doc["releases_found"] = kept.size() + archived.dropped.size();
    doc["releases_kept"] = nlohmann::ordered_json::array();
    for (const Release& release : kept) doc["releases_kept"].push_back(release.generated_at);
    doc["unreferenced"] = nlohmann::ordered_json::array();
    for (const ListedFile& file : unreferenced) {
      doc["unreferenced"].push_back({{"path", file.path}, {"bytes", file.size}});
    }
    doc["unreferenced_bytes"] = bytes;
    doc["stale_convention_paths"] = nlohmann::ordered_json::array();
    for (const ListedFile& file : stale_links) doc["stale_convention_paths"].push_back(file.path);
    doc["release_folders"] = nlohmann::ordered_json::array();
    for (const std::string& generated_at : emptied) {
      doc["release_folders"].push_back(fmt::format("releases/{}/", generated_at));
    }
    doc["kept_for_min_age"] = candidates.too_young;
    doc["deleted"] = deleted;
    fmt::print("{}\n", doc.dump(2));
  };
  const size_t found = kept.size() + archived.dropped.size();
  const std::string summary = fmt::format(
      "{} unreferenced shard{}, {}, and {} stale convention path{} (kept: the current "
      "release and {} of {} release{} under releases/)",
      unreferenced.size(), unreferenced.size() == 1 ? "" : "s", human_size(bytes),
      stale_links.size(), stale_links.size() == 1 ? "" : "s", kept.size(), found,
      found == 1 ? "" : "s");
  if (!options.delete_them || (unreferenced.empty() && stale_links.empty())) {
    say("mosaicor-publish: {}{}\n", summary,
        unreferenced.empty() && stale_links.empty() ? "" : "; run again with --yes to delete them");
    print_json(false);
    return {};
  }

  // A publish that finished meanwhile may name some of them.
  auto manifest_now = transport.fetch(layout::kManifest, kManifestMaxBytes);
  if (!manifest_now && manifest_now.error().kind() != ClientError::Kind::kNotFound) {
    return std::unexpected(prune_error(manifest_now.error().message()));
  }
  if (!manifest_now || manifest_now->bytes != current->manifest_text) {
    return std::unexpected(prune_error("the remote's manifest.json changed during the prune"));
  }
  std::string list;
  std::vector<std::string> symlinks;
  for (const ListedFile& file : unreferenced) list += file.path + "\n";
  for (const ListedFile& file : stale_links) {
    const std::string& path = file.path;
    if (path.ends_with(kRcloneLinkSuffix)) {
      symlinks.push_back(path.substr(0, path.size() - std::string_view(kRcloneLinkSuffix).size()));
    } else {
      list += path + "\n";
    }
  }
  std::fflush(stdout);
  // The folders go first: one left behind by a failure below still has all
  // its content, while shards left behind are found again by the next prune.
  for (const std::string& generated_at : emptied) {
    const std::string folder = remote_join(options.remote, fmt::format("releases/{}", generated_at));
    const RcloneResult result = rclone.run({.args = {"purge"}, .paths = {folder}});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(ToolError::validation(
          fmt::format("purge {}: {}", quoted_form(folder), describe_failure("purge", result))));
    }
  }
  if (!list.empty()) {
    const RcloneResult result = rclone.run(
        {.args = {"delete", "--files-from-raw", "-"}, .paths = {options.remote}, .input = list});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(
          ToolError::validation(fmt::format("delete: {}", describe_failure("delete", result))));
    }
  }
  MOSAICOR_RETURN_IF_ERROR(remove_symlinks(local_remote_path(options.remote), symlinks));
  say("mosaicor-publish: deleted {}; {} freed\n", summary, human_size(bytes));
  print_json(true);
  return {};
}

}  // namespace mosaicor
