/*
 * Bakes schema 1. Each distinct content becomes one shard file named by its SHA-256, then the boot
 * pack is written, and finally the manifest that maps every shard key to its shard is rendered and
 * published. write_shards hashes each bundle entry and writes a file only the first time that
 * digest appears, but it records one member per entry in either case. publish_manifest is reached
 * only after the shard and boot pack writes succeed; any earlier failure returns first.
 */
#include "bake/bake_v1.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/shard_key.h"
#include "manifest/timestamp.h"
#include "bake/bake_steps.h"
#include "bake/boot_pack.h"
#include "cli/phase.h"
#include "cli/progress.h"

namespace mosaicor {

ToolResult<std::vector<std::pair<std::string, ShardEntry>>> write_shards(const AssetBundle& bundle,
                                                                         OutputTree& tree) {
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir shards,
                   tree.open_subdir(tree.root(), layout::kShardsDir, "create shards dir"));

  // Holds the hex digests already handled in this run. A repeated content still gets a member but
  // no second write.
  std::unordered_set<std::string> written;
  std::vector<std::pair<std::string, ShardEntry>> members;
  members.reserve(bundle.entries.size());
  WriteCounts counts;
  Progress progress("writing shards", bundle.entries.size());
  tree.begin_shards(bundle.entries.size());
  for (const auto& [key, bytes] : bundle.entries) {
    progress.advance();
    const Sha256Digest full = sha256(bytes);
    std::string digest = hex_lower(full);
    if (written.insert(digest).second) {
      // Passes the first 16 digest bytes as the file's prefix. The returned flag is tallied by
      // counts and later reported as written or unchanged.
      MOSAICOR_ASSIGN_OR_RETURN(const bool wrote,
                       tree.put_content_file(shards, layout::shard_file_name(digest),
                                             digest_prefix(std::span(full).first<16>()), bytes));
      counts.add(wrote);
    }
    // The URL is derived from the digest alone, so every entry with the same content points to the
    // same shard.
    std::string url = layout::shard_path_v1(digest);
    members.emplace_back(format_shard_key(key.label(), key.file_id),
                         ShardEntry{std::move(digest), bytes.size(), std::move(url)});
  }
  tree.end_shards();
  log_write_counts("shards", counts);
  // Bundle order is label order; the manifest wants the key text's order,
  // which differs where one label extends another ("eor/cell2" < "eor/cell:").
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

ToolResult<ManifestV1> shard_bundle_v1(const MosaicorOptions& options) {
  MOSAICOR_ASSIGN_OR_RETURN(BakeStart start, start_bake(options));
  OutputTree& tree = start.tree;
  const AssetBundle& bundle = start.bundle;

  ManifestV1 manifest;
  {
    Phase phase("shards");
    MOSAICOR_ASSIGN_OR_RETURN(manifest.shards, write_shards(bundle, tree));
  }
  {
    Phase phase("boot pack");
    MOSAICOR_ASSIGN_OR_RETURN(manifest.boot_pack, write_boot_pack(bundle, options.boot_landblock, tree));
  }
  manifest.generated_at = iso_8601_now();
  manifest.source = manifest_source(bundle);

  Phase phase("manifest");
  // A render failure becomes a validation error, and the function returns before anything is
  // published.
  MOSAICOR_ASSIGN_OR_RETURN(const std::string json, render_manifest_v1(manifest), [](const auto& error) {
    return ToolError::validation(fmt::format("serialize manifest: {}", error));
  });
  // The manifest comes last, after every shard and the boot pack it refers to have been written.
  MOSAICOR_RETURN_IF_ERROR(tree.publish_manifest(json));
  return manifest;
}

}  // namespace mosaicor
