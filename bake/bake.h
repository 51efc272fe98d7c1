#ifndef MOSAICOR_BAKE_BAKE_H_
#define MOSAICOR_BAKE_BAKE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "manifest/manifest_v1.h"
#include "bake/bake_v2.h"
#include "bake/bake_v3.h"
#include "bake/options.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The result of one bake: the schema 1 manifest, or the schema 2 or 3
// manifest with its counts.
struct BakeOutput {
  std::variant<ManifestV1, BakeV2Result, BakeV3Result> result;

  uint32_t manifest_version() const;
  // What the bake wrote, for the done line: the unique shards of schemas 1
  // and 2; the packs and what they hold for schema 3.
  std::string summary() const;
  size_t boot_covers() const;
  // Where the boot pack lies, relative to the output directory.
  std::string boot_pack_path() const;
};

// Runs the bake of the requested schema; any other version is refused before
// anything is read or written.
ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_H_
