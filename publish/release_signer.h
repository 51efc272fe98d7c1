#ifndef MOSAICOR_PUBLISH_RELEASE_SIGNER_H_
#define MOSAICOR_PUBLISH_RELEASE_SIGNER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/tool_error.h"
#include "publish/rclone.h"
#include "signing/ed25519.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"

namespace mosaicor {

// How long a signed release stays good unless --expires says otherwise.
inline constexpr int64_t kDefaultReleaseLifetime = 30 * 86400;

// The release keys a publisher signs a remote's channels with, checked
// against the remote's root: its chain must verify from the root key of
// roots/1.root.json, and the keys must be release keys of its newest
// version, enough of them to meet its threshold, or clients would refuse
// what they sign.
struct ReleaseSigner {
  std::string remote;
  RootPayload root;
  std::vector<PrivateKey> keys;
  // Seconds from signing to the payload's expiry.
  int64_t lifetime = kDefaultReleaseLifetime;
};

ToolResult<ReleaseSigner> open_release_signer(const Rclone& rclone, const std::string& remote,
                                              const std::vector<std::string>& key_files,
                                              int64_t lifetime);

// What a channel of the remote serves now: `version` 0 and no manifest for
// a channel with nothing signed. An unsigned manifest.json (the default
// channel published before signing) is `unsigned_manifest`: a publisher
// signs only what it has itself, never what it finds on the remote.
struct ChannelRelease {
  std::string channel;
  uint64_t version = 0;
  std::string manifest;
  std::optional<std::string> expires;
  bool unsigned_manifest = false;
};

// Reads the channel's manifest from the remote. A signed one must carry
// enough valid signatures of the root's release keys: a publisher never
// signs again what it did not sign in the first place.
ToolResult<ChannelRelease> read_channel(const Rclone& rclone, const ReleaseSigner& signer,
                                        const std::string& channel);

// Signs `manifest` (a schema 3 manifest's text) as `version` of `channel`,
// expiring the signer's lifetime from now, and writes the envelope to the
// channel's path on the remote, unless `dry_run`. Prints one line. The
// payload signed.
ToolResult<SignedManifest> write_channel(const Rclone& rclone, const ReleaseSigner& signer,
                                         const std::string& channel, const std::string& manifest,
                                         uint64_t version, bool dry_run);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_SIGNER_H_
