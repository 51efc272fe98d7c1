#include "bake/bake.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "bake/bake_v1.h"

namespace mosaicor {

uint32_t BakeOutput::manifest_version() const {
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) return v2->manifest.version;
  return 1;
}

size_t BakeOutput::unique_shards() const {
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) return v2->distinct_shards;
  return std::get<Manifest>(result).shards.size();
}

size_t BakeOutput::boot_covers() const {
  if (const auto* v2 = std::get_if<BakeV2Result>(&result)) return v2->boot_covers;
  return std::get<Manifest>(result).boot_pack.covers.size();
}

ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options) {
  switch (options.manifest_version) {
    case 1: {
      MOSAICOR_ASSIGN_OR_RETURN(Manifest manifest, shard_bundle(options));
      return BakeOutput{std::move(manifest)};
    }
    case 2: {
      MOSAICOR_ASSIGN_OR_RETURN(BakeV2Result result, shard_bundle_v2(options));
      return BakeOutput{std::move(result)};
    }
    default:
      return std::unexpected(ToolError::validation(fmt::format(
          "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
  }
}

}  // namespace mosaicor
