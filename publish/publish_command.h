#ifndef MOSAICOR_PUBLISH_PUBLISH_COMMAND_H_
#define MOSAICOR_PUBLISH_PUBLISH_COMMAND_H_

#include <cstdint>
#include <string>

#include "client/read_limits.h"
#include "cli/tool_error.h"
#include "publish/publish_plan.h"
#include "publish/remote_store.h"
#include "publish/release_signer.h"

namespace mosaicor {

struct PublishOptions {
  std::string output_dir;
  std::string remote;
  LinksMode links = LinksMode::kCopy;
  bool dry_run = false;
  bool full_listing = false;
  bool json = false;  // one JSON document on standard output instead of the lines
  // Put the release over one baked after it (a rollback is the way back).
  bool allow_older = false;
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
  // Replace a live manifest.json that cannot be read as one (empty, cut
  // short, not JSON) rather than stop.
  bool replace_unreadable_manifest = false;
  // The channel that serves the release, and the keys that sign it there.
  ChannelOptions channel;
};

// Reads the release in the output directory and the one on the remote,
// prints the plan, and unless a dry run sends its phases, holding a lease
// on the remote (which prune honours) from before it reads the remote
// until its manifest.json is in place and its files confirmed.
ToolResult<void> publish(RemoteStore& store, const PublishOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PUBLISH_COMMAND_H_
