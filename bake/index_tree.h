#ifndef MOSAICOR_BAKE_INDEX_TREE_H_
#define MOSAICOR_BAKE_INDEX_TREE_H_

#include <optional>

#include "bake/output_tree.h"
#include "bake/pack_order.h"
#include "bake/paged_index.h"
#include "cli/tool_error.h"
#include "dat/asset_bundle.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// The paged index (catalog version 3) and the output tree: what it needs of
// the bundle, the previous release's index read back, the new one written.

// Adds to `source` the models each eor/cell LandblockInfo record of
// `bundle` places and the visual closure of each, as positions in
// `bundle.entries` (which are the positions of `source.resources`),
// walking each model through `closures`.
void add_placed_models(const AssetBundle& bundle, LandblockClosure& closures, IndexSource& source);

// The index of `previous` read back from the tree, every page checked
// against the digest its parent gives. Nullopt when `previous` has no index
// or any of it cannot be read (after a warning): the new index is then
// written whole, without a delta.
std::optional<PreviousIndex> read_previous_index(const OutputTree& tree, const ManifestV3& previous);

// An unchanged re-bake: the index of `previous` when its id pages list
// exactly `source.resources`, each where this release has it. Nothing else
// the index is built from can differ then (the closures and placements
// follow from the resources' bytes, which the digests name), so the head,
// the index packs and every page are kept as they are; the closure pages
// are not read, as the entries of kept content packs are not. Nullopt when
// anything differs or cannot be read.
std::optional<BuiltIndex> keep_unchanged_index(const OutputTree& tree, const ManifestV3& previous,
                                               const IndexSource& source);

// Writes the new index packs, the head and the delta, and names them in
// `manifest`: the index packs after the content packs, the kept ones of
// `previous` first; `index`, `index_delta` and catalog version 3.
ToolResult<void> write_index(OutputTree& tree, const BuiltIndex& built, const ManifestV3* previous,
                             ManifestV3& manifest);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_INDEX_TREE_H_
