#ifndef MOSAICOR_BAKE_BAKE_V2_H_
#define MOSAICOR_BAKE_BAKE_V2_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "dat/asset_bundle.h"
#include "manifest/catalog.h"
#include "manifest/manifest_v2.h"
#include "bake/options.h"
#include "bake/output_tree.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Each namespace's catalog entries, in bundle order (ascending file id).
using NamespaceGrouping = std::map<ResourceNamespace, std::vector<CatalogEntry>>;

struct ShardsV2 {
  NamespaceGrouping grouping;
  size_t distinct_shards = 0;
};

struct BakeV2Result {
  ManifestV2 manifest;
  size_t entries = 0;
  size_t distinct_shards = 0;
  size_t namespaces = 0;
  size_t boot_covers = 0;
};

// Schema 2: shards/{p}/{h}.bin, a link per resource at
// shards/{slug}/0x{ID}.bin, a catalog per namespace at manifest/{slug}.bin,
// boot.qma, and a small manifest.
ToolResult<BakeV2Result> shard_bundle_v2(const MosaicorOptions& options);

ToolResult<ShardsV2> write_shards_v2(const AssetBundle& bundle, OutputTree& tree);

// Returns the number of links the bundle's resources have; those already
// right are left alone, and those that change are switched in with the
// manifest.
ToolResult<size_t> write_convention_symlinks(const NamespaceGrouping& grouping, OutputTree& tree);

// Returns the labels in ascending byte order. A catalog that changes is
// switched in with the manifest; one that holds the same bytes is left alone.
ToolResult<std::vector<std::string>> write_namespace_catalogs(NamespaceGrouping grouping,
                                                              OutputTree& tree);

// Refuses labels whose slug cannot serve as its own directory and file name
// (layout::is_tree_path: ".", "..", a backslash or a control character), and
// a slug shared by two labels.
ToolResult<void> check_namespace_slugs(const AssetBundle& bundle);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_V2_H_
