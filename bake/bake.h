#ifndef MOSAICOR_BAKE_BAKE_H_
#define MOSAICOR_BAKE_BAKE_H_

#include <cstddef>
#include <cstdint>
#include <variant>

#include "manifest/manifest_v1.h"
#include "bake/bake_v2.h"
#include "bake/options.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The result of one bake: the schema 1 manifest, or the schema 2 manifest
// with its counts.
struct BakeOutput {
  std::variant<Manifest, BakeV2Result> result;

  uint32_t manifest_version() const;
  size_t unique_shards() const;
  size_t boot_covers() const;
};

// Runs the bake of the requested schema; any other version is refused before
// anything is read or written.
ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_H_
