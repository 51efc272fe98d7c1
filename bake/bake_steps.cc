/*
 * Holds the opening steps shared by the bakes. start_bake opens the output tree first, then
 * assembles and logs the bundle, and hands both back for the schema-specific steps.
 */
#include "bake/bake_steps.h"

#include "common/expected_macros.h"
#include "bake/input_bundle.h"
#include "cli/phase.h"

namespace mosaicor {

ManifestSource manifest_source(const AssetBundle& bundle) {
  return ManifestSource{bundle.portal_dat_iteration, bundle.cell_dat_iteration,
                        bundle.local_dat_iteration};
}

ToolResult<BakeStart> start_bake(const MosaicorOptions& options) {
  // Opening the output before reading input means a bad output directory stops the bake before the
  // costly bundle read.
  MOSAICOR_ASSIGN_OR_RETURN(OutputTree tree, OutputTree::open(options.output, options.cache_dir));
  Phase phase("bundle assembly");
  MOSAICOR_ASSIGN_OR_RETURN(AssetBundle bundle, read_input_bundle(options));
  log_bundle_size(bundle);
  return BakeStart{std::move(tree), std::move(bundle)};
}

}  // namespace mosaicor
