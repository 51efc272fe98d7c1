#ifndef MOSAICOR_BAKE_BAKE_STEPS_H_
#define MOSAICOR_BAKE_BAKE_STEPS_H_

#include "dat/asset_bundle.h"
#include "manifest/manifest_v1.h"
#include "bake/options.h"
#include "bake/output_tree.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The first steps of both bakes: the output directory, created, open and
// locked before any input is read, and the assembled bundle.
struct BakeStart {
  OutputTree tree;
  AssetBundle bundle;
};
ToolResult<BakeStart> start_bake(const MosaicorOptions& options);

// The manifest's source record from the bundle's DAT iteration numbers.
ManifestSource manifest_source(const AssetBundle& bundle);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_STEPS_H_
