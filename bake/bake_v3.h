#ifndef MOSAICOR_BAKE_BAKE_V3_H_
#define MOSAICOR_BAKE_BAKE_V3_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bake/options.h"
#include "cli/tool_error.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"

namespace mosaicor {

struct BakeV3Result {
  ManifestV3 manifest;
  size_t entries = 0;
  size_t distinct_resources = 0;
  size_t boot_covers = 0;
  size_t packs_written = 0;
  size_t packs_kept = 0;
};

// A pack of the release being replaced, as its own index describes it.
struct PreviousPack {
  PublishedFile file;
  std::vector<PackEntry> entries;
};

// Which of the previous packs a new release keeps: those whose entries it
// still uses for at least half of the pack's bytes. `used` tells whether a
// digest is in the new release. Indices into `previous`, ascending.
template <typename UsedFn>
std::vector<size_t> packs_to_keep(const std::vector<PreviousPack>& previous, UsedFn&& used) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < previous.size(); ++i) {
    uint64_t live = 0;
    for (const PackEntry& entry : previous[i].entries) {
      if (used(entry.digest)) live += entry.stored_length;
    }
    if (live > 0 && 2 * live >= previous[i].file.size) kept.push_back(i);
  }
  return kept;
}

// Schema 3: packs/{h}.pack in player order, manifest/{slug}.{h}.bin,
// boot/{h}.qma, and manifest.json, the only name that changes, written
// last. The manifest it replaces is kept as releases/{release}.json.
ToolResult<BakeV3Result> shard_bundle_v3(const MosaicorOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BAKE_V3_H_
