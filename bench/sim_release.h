#ifndef MOSAICOR_BENCH_SIM_RELEASE_H_
#define MOSAICOR_BENCH_SIM_RELEASE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/tool_error.h"
#include "dat/resource.h"
#include "manifest/digest.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"

namespace mosaicor {

// One resource of a baked schema 3 release: its key, what its catalog
// says, and where the bake put it.
struct SimEntry {
  ResourceKey key;
  DigestPrefix digest{};
  uint32_t size = 0;
  uint32_t stored_length = 0;
  PackCodec codec = PackCodec::kRaw;
  uint32_t pack = 0;
  uint64_t offset = 0;
};

// What the layout simulation needs of one release, the bundle already let
// go: the entries in key order, what each landblock needs (its eor/cell
// records, then the visual closure of the models it places, as positions
// in `entries`, each once, in the order the session benchmark asks for
// them), and the boot keep set.
struct SimRelease {
  ManifestV3 manifest;
  std::vector<SimEntry> entries;
  std::vector<uint32_t> content;                  // per entry: a dense number per distinct digest
  uint32_t contents = 0;                          // how many distinct digests
  std::vector<uint16_t> landblocks;               // with records, ascending
  std::vector<std::vector<uint32_t>> needs;       // parallel to `landblocks`
  // The models each landblock places (eor/portal ids, each once, in order)
  // and the visual closure of every placed model (positions, the model's
  // own record first).
  std::vector<std::vector<uint32_t>> models;      // parallel to `landblocks`
  std::unordered_map<uint32_t, std::vector<uint32_t>> closure;
  std::vector<uint32_t> boot_keep;                // positions, ascending
  uint32_t boot_landblock = 0;

  // The needs of `landblock`, or an empty list.
  const std::vector<uint32_t>& needs_of(uint16_t landblock) const;
  // The first position whose key is `key` or later.
  size_t first_at_or_after(const ResourceKey& key) const;
  // The position of `key`, or -1.
  int64_t position_of(const ResourceKey& key) const;
};

struct SimReleaseSource {
  std::string eor_portal, eor_cell, eor_local;  // the DATs the tree was baked from
  std::string tree;                             // the output directory
  std::string manifest;                         // the release's manifest.json
  uint32_t boot_landblock = 0xA9B4;
};

// Reads the bundle and the release's catalogs, joins them (every key must
// be listed once), and computes the needs of every landblock.
ToolResult<SimRelease> load_sim_release(const SimReleaseSource& source);

}  // namespace mosaicor

#endif  // MOSAICOR_BENCH_SIM_RELEASE_H_
