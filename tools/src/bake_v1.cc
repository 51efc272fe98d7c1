/*
 * Bakes a version 1 manifest: it reads the input bundle, writes each distinct content once under
 * shards/ named by its SHA-256 hex, writes the boot pack, and publishes manifest.json last. The
 * shard list pairs every bundle key with its digest, size and URL, sorted by key text. The source
 * field records the three DAT iterations carried by the bundle.
 */
#include "tools/src/bake_v1.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "manifest/src/digest.h"
#include "manifest/src/shard_key.h"
#include "manifest/src/timestamp.h"
#include "tools/src/boot_pack.h"
#include "tools/src/input_bundle.h"
#include "tools/src/phase.h"
#include "tools/src/progress.h"

namespace mosaicor {

ManifestSource manifest_source(const AssetBundle& bundle) {
  return ManifestSource{bundle.portal_dat_iteration, bundle.cell_dat_iteration,
                        bundle.local_dat_iteration};
}

ToolResult<std::vector<std::pair<std::string, ShardEntry>>> write_shards(const AssetBundle& bundle,
                                                                         const OutputDir& output) {
  auto shards = open_subdir(output, "shards", "create shards dir");
  if (!shards) return std::unexpected(std::move(shards.error()));

  std::unordered_set<std::string> written;
  std::vector<std::pair<std::string, ShardEntry>> members;
  members.reserve(bundle.entries.size());
  Progress progress("writing shards", bundle.entries.size());
  for (const auto& [key, bytes] : bundle.entries) {
    progress.advance();
    std::string digest = sha256_hex(bytes);
    // Only the first key with given bytes writes the file. Two keys with identical bytes yield one
    // shards/<digest>.bin and two manifest members naming the same URL.
    if (written.insert(digest).second) {
      if (auto ok = write_file_in(*shards, digest + ".bin", bytes); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    std::string url = fmt::format("shards/{}.bin", digest);
    members.emplace_back(format_shard_key(key.label(), key.file_id),
                         ShardEntry{std::move(digest), bytes.size(), std::move(url)});
  }
  // Bundle order is label order; the manifest wants the key text's order,
  // which differs where one label extends another ("eor/cell2" < "eor/cell:").
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

ToolResult<Manifest> shard_bundle(const MosaicorOptions& options) {
  // The output directory is created before the input is read, so an unusable output path fails
  // early.
  auto output = create_output_dir(options.output);
  if (!output) return std::unexpected(std::move(output.error()));

  // The lambda bounds the Phase to the read itself, ending it before the size is logged.
  ToolResult<AssetBundle> bundle = [&] {
    Phase phase("bundle assembly");
    return read_input_bundle(options);
  }();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  log_bundle_size(*bundle);

  Manifest manifest;
  {
    Phase phase("shards");
    auto shards = write_shards(*bundle, *output);
    if (!shards) return std::unexpected(std::move(shards.error()));
    manifest.shards = std::move(*shards);
  }
  {
    Phase phase("boot pack");
    auto boot_pack = write_boot_pack(*bundle, options.boot_landblock, options.output);
    if (!boot_pack) return std::unexpected(std::move(boot_pack.error()));
    manifest.boot_pack = std::move(*boot_pack);
  }
  // Stamped after all files are written.
  manifest.generated_at = iso_8601_now();
  manifest.source = manifest_source(*bundle);

  Phase phase("manifest");
  auto json = render_manifest(manifest);
  if (!json) {
    return std::unexpected(ToolError::validation(fmt::format("serialize manifest: {}", json.error())));
  }
  // Published only after the shards and boot pack are on disk, so the manifest never names a file
  // not yet written.
  if (auto published = publish_manifest(options.output, *json); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return manifest;
}

}  // namespace mosaicor
