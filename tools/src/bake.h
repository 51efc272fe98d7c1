#ifndef MOSAICOR_TOOLS_BAKE_H_
#define MOSAICOR_TOOLS_BAKE_H_

#include <cstddef>
#include <cstdint>

#include "tools/src/options.h"
#include "tools/src/tool_error.h"

namespace mosaicor {

// The result of one bake, as far as the run driver reads it.
struct BakeOutput {
  uint32_t manifest_version = 0;
  size_t unique_shards = 0;
  size_t boot_covers = 0;
};

// Runs the bake of the requested schema; any other version is refused before
// anything is read or written.
ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_BAKE_H_
