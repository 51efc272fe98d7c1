#ifndef MOSAICOR_PUBLISH_CHANNEL_COMMANDS_H_
#define MOSAICOR_PUBLISH_CHANNEL_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/tool_error.h"
#include "publish/remote_store.h"
#include "publish/release_signer.h"

namespace mosaicor {

// What every command that signs a channel's release takes.
struct SigningOptions {
  std::string remote;
  std::vector<std::string> sign_keys;
  int64_t lifetime = kDefaultReleaseLifetime;
  bool dry_run = false;
};

// Signs the schema 3 manifest.json of the output directory as `channel`'s
// next version and writes it to the channel's path, once every file it
// names is on the remote with its listed size. The output's own
// manifest.json stays as baked.
ToolResult<void> sign_output(RemoteStore& store, const SigningOptions& options,
                             const std::string& output_dir, const std::string& channel);

// Channel `to` serves the release channel `from` serves, signed as its own
// next version with a new expiry.
ToolResult<void> promote(RemoteStore& store, const SigningOptions& options,
                         const std::string& from, const std::string& to);

// The release a channel serves, signed again as its next version with a new
// expiry; for a cron, so that a channel whose release does not change never
// expires. Only what the root's release keys signed is signed again: the
// first signature comes from sign_output.
ToolResult<void> resign(RemoteStore& store, const SigningOptions& options,
                        const std::string& channel);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_CHANNEL_COMMANDS_H_
