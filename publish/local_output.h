#ifndef MOSAICOR_PUBLISH_LOCAL_OUTPUT_H_
#define MOSAICOR_PUBLISH_LOCAL_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "publish/release.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The release baked into the output directory `dir`; every catalog its
// manifest names must be there, none larger than `max_catalog_bytes`.
// Schema 3's local releases/ (the bake's own history) is never published.
ToolResult<Release> read_local_release(const std::string& dir, uint64_t max_catalog_bytes);

// Checks, before anything is sent, that the files of `dir` hold what their
// names promise, so that a damaged output never reaches a cache that keeps
// it for a year: each shard's content against its name, each convention
// link against its target, and the boot pack against the manifest.
ToolResult<void> verify_shards(const std::string& dir, const std::vector<std::string>& shards);
ToolResult<void> verify_links(const std::string& dir, const std::vector<std::string>& links,
                              const std::vector<std::string>& targets);
ToolResult<void> check_boot_pack_digest(const std::string& dir, const Release& release);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_LOCAL_OUTPUT_H_
