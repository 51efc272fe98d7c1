#ifndef MOSAICOR_BAKE_BAKE_V1_H_
#define MOSAICOR_BAKE_BAKE_V1_H_

#include <string>
#include <utility>
#include <vector>

#include "dat/asset_bundle.h"
#include "manifest/manifest_v1.h"
#include "bake/options.h"
#include "bake/output_tree.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Schema 1: shards/{sha256}.bin, boot.qma, and a manifest that maps every
// shard key to its shard.
ToolResult<ManifestV1> shard_bundle_v1(const MosaicorOptions& options);

// One file per distinct content; one member per entry, in ascending byte
// order of the shard key text.
ToolResult<std::vector<std::pair<std::string, ShardEntry>>> write_shards(const AssetBundle& bundle,
                                                                         OutputTree& tree);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_V1_H_
