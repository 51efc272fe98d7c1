#ifndef MOSAICOR_BAKE_INDEX_TREE_H_
#define MOSAICOR_BAKE_INDEX_TREE_H_

#include <optional>

#include "bake/output_tree.h"
#include "bake/paged_index.h"
#include "cli/tool_error.h"
#include "dat/asset_bundle.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// The paged index (catalog version 3) and the output tree: what it needs of
// the bundle, the previous release's index read back, the new one written.

// Adds to `source` the models each eor/cell LandblockInfo record of
// `bundle` places and the visual closure of each, as positions in
// `bundle.entries` (which are the positions of `source.resources`).
void add_placed_models(const AssetBundle& bundle, IndexSource& source);

// The index of `previous` read back from the tree, every page checked
// against the digest its parent gives. Nullopt when `previous` has no index
// or any of it cannot be read (after a warning): the new index is then
// written whole, without a delta.
std::optional<PreviousIndex> read_previous_index(const OutputTree& tree, const ManifestV3& previous);

// Writes the new index packs, the head and the delta, and names them in
// `manifest`: the index packs after the content packs, the kept ones of
// `previous` first; `index`, `index_delta` and catalog version 3.
ToolResult<void> write_index(OutputTree& tree, const BuiltIndex& built, const ManifestV3* previous,
                             ManifestV3& manifest);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_INDEX_TREE_H_
