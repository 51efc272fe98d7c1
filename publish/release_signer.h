#ifndef MOSAICOR_PUBLISH_RELEASE_SIGNER_H_
#define MOSAICOR_PUBLISH_RELEASE_SIGNER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tool_error.h"
#include "publish/remote_store.h"
#include "publish/release.h"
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
  RootPayload root;
  std::vector<PrivateKey> keys;
  // Seconds from signing to the payload's expiry.
  int64_t lifetime = kDefaultReleaseLifetime;
};

ToolResult<ReleaseSigner> open_release_signer(RemoteStore& store,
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
ToolResult<ChannelRelease> read_channel(RemoteStore& store, const ReleaseSigner& signer,
                                        const std::string& channel);

// `manifest` (a schema 3 manifest's text) signed as `version` of
// `channel`, expiring the signer's lifetime from now.
struct SignedChannelManifest {
  SignedManifest payload;
  std::string envelope;  // the file's bytes
};
ToolResult<SignedChannelManifest> sign_channel_manifest(const ReleaseSigner& signer,
                                                        const std::string& channel,
                                                        const std::string& manifest,
                                                        uint64_t version);

// Signs as sign_channel_manifest does and writes the envelope to the
// channel's path on the remote, unless `dry_run`. Prints one line. The
// payload signed.
ToolResult<SignedManifest> write_channel(RemoteStore& store, const ReleaseSigner& signer,
                                         const std::string& channel, const std::string& manifest,
                                         uint64_t version, bool dry_run);

// "; signed as version 2 of channel beta, expires 2027-01-12T08:05:09Z",
// or "" for nothing signed: said after a plan's heading.
std::string signing_note(const std::optional<SignedChannelManifest>& signed_manifest);

// The members `channel`, `signed_version` and `expires` (null when
// nothing was signed) of --json documents.
void add_channel_json(nlohmann::ordered_json& doc, const std::string& channel,
                      const std::optional<SignedChannelManifest>& signed_manifest);

// Where a publish or a rollback puts its release, and whether it signs it.
struct ChannelOptions {
  std::string name = kDefaultChannel;
  std::vector<std::string> sign_keys;  // none: the manifest goes as baked
  int64_t lifetime = kDefaultReleaseLifetime;
};

// What a publish or a rollback of `release` writes to the channel that
// serves `current` (read with read_release; null for nothing): nothing
// but the manifest as baked without --sign-key, else its envelope signed
// as the channel's next version, unless the channel serves it signed
// already. Refused: a channel other than the default for schemas 1 and 2,
// whose boot.qma and catalogs have names every channel would share;
// signing them; and a bare manifest over a signed one, which clients that
// pin the root key would refuse.
ToolResult<std::optional<SignedChannelManifest>> sign_for_channel(RemoteStore& store,
                                                                  const ChannelOptions& options,
                                                                  const Release& release,
                                                                  const Release* current);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_SIGNER_H_
