/*
 * Wraps the three schema bakes behind one entry point and one result type. shard_bundle_dispatch
 * picks the bake from the requested manifest version and stores whichever result that bake returns
 * in the BakeOutput variant. The accessors then read that variant. They check for the schema 3 and
 * schema 2 results first and fall back to the schema 1 manifest, so the code reporting a finished
 * bake never needs to know which bake ran.
 */
#include "bake/bake.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "bake/bake_v1.h"
#include "manifest/layout.h"

namespace mosaicor {

uint32_t BakeOutput::manifest_version() const {
  if (const auto* v3 = std::get_if<BakeV3Result>(&result)) return v3->manifest.version;
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) return v2->manifest.version;
  // Only the ManifestV1 alternative remains here, and its version is reported as the constant 1
  // rather than read from the manifest.
  return 1;
}

std::string BakeOutput::summary() const {
  if (const auto* v3 = std::get_if<BakeV3Result>(&result)) {
    return fmt::format("{} packs ({} written, {} kept), {} distinct contents for {} entries",
                       v3->manifest.packs.size(), v3->packs_written, v3->packs_kept,
                       v3->distinct_resources, v3->entries);
  }
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) {
    return fmt::format("{} unique shards", v2->distinct_shards);
  }
  // After the two checks above, ManifestV1 is the only alternative left, so std::get finds it.
  return fmt::format("{} unique shards", std::get<ManifestV1>(result).shards.size());
}

std::string BakeOutput::boot_pack_path() const {
  if (const auto* v3 = std::get_if<BakeV3Result>(&result)) return v3->manifest.boot_pack.url;
  // Schemas 1 and 2 place the boot pack at the fixed layout path. Only schema 3 names it by
  // digest, so only schema 3 reads the URL from its manifest.
  return std::string(layout::kBootPack);
}

size_t BakeOutput::boot_covers() const {
  if (const auto* v3 = std::get_if<BakeV3Result>(&result)) return v3->boot_covers;
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) return v2->boot_covers;
  return std::get<ManifestV1>(result).boot_pack.covers.size();
}

ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options) {
  switch (options.manifest_version) {
    case 1: {
      MOSAICOR_ASSIGN_OR_RETURN(ManifestV1 manifest, shard_bundle_v1(options));
      return BakeOutput{std::move(manifest)};
    }
    case 2: {
      MOSAICOR_ASSIGN_OR_RETURN(BakeV2Result result, shard_bundle_v2(options));
      return BakeOutput{std::move(result)};
    }
    case 3: {
      MOSAICOR_ASSIGN_OR_RETURN(BakeV3Result result, shard_bundle_v3(options));
      return BakeOutput{std::move(result)};
    }
    default:
      // Any other version is refused with a validation error before a bake function is called, so
      // the output directory is not opened.
      return std::unexpected(ToolError::validation(fmt::format(
          "unsupported manifest version {}: this build supports 1, 2 or 3", options.manifest_version)));
  }
}

}  // namespace mosaicor
