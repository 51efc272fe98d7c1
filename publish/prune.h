#ifndef MOSAICOR_PUBLISH_PRUNE_H_
#define MOSAICOR_PUBLISH_PRUNE_H_

#include <cstdint>
#include <string>

#include "publish/rclone.h"
#include "cli/tool_error.h"

namespace mosaicor {

struct PruneOptions {
  std::string remote;
  uint32_t keep = 0;    // kept releases under releases/, newest first
  bool delete_them = false;
};

// Lists, one line each, the shards of `remote` that neither its current
// release nor the `keep` newest complete releases under releases/ name,
// then their count and bytes; deletes them only when asked. Convention
// paths of resources the current release no longer has go with them: they
// would otherwise name deleted shards, or serve bytes of a release gone. A release whose
// catalogs cannot all be read stops the prune before anything is deleted,
// and so does a current release that changed while the prune ran.
ToolResult<void> prune_remote(const Rclone& rclone, const PruneOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PRUNE_H_
