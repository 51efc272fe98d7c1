#ifndef MOSAICOR_PUBLISH_ROLLBACK_H_
#define MOSAICOR_PUBLISH_ROLLBACK_H_

#include <cstdint>
#include <string>

#include "client/read_limits.h"
#include "cli/tool_error.h"
#include "publish/publish_plan.h"
#include "publish/remote_store.h"
#include "publish/release_signer.h"

namespace mosaicor {

struct RollbackOptions {
  std::string remote;
  // The generated_at of a release kept under releases/, or schema 3's
  // release number.
  std::string to;
  LinksMode links = LinksMode::kCopy;
  bool dry_run = false;
  bool json = false;  // one JSON document on standard output instead of the lines
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
  // The channel the release comes back to, and the keys that sign it
  // there as the channel's next version.
  ChannelOptions channel;
};

// Puts the release kept under releases/ of `options.remote` back live on
// the channel, in
// the order a publish keeps: the release being replaced is copied under
// releases/ first, then the kept one's boot.qma, convention paths and
// catalogs (schema 2; schema 3 names them by digest, so they are still in
// place), and its manifest.json last. Refused, with nothing changed, when
// a shard, pack, catalog or boot pack it names is no longer there.
ToolResult<void> rollback(RemoteStore& store, const RollbackOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_ROLLBACK_H_
