#ifndef MOSAICOR_CLIENT_TRUSTED_MANIFEST_H_
#define MOSAICOR_CLIENT_TRUSTED_MANIFEST_H_

#include <cstdint>
#include <optional>
#include <string>

#include "client/client_error.h"
#include "client/manifest_reader.h"
#include "client/transport.h"
#include "signing/ed25519.h"
#include "signing/signed_manifest.h"

namespace mosaicor {

// What a client trusts a tree's manifest by.
struct TrustSettings {
  // The pinned root public key. Without one, an unsigned manifest is read
  // as it is and a signed one is unwrapped without any check.
  std::optional<PublicKey> root_key;
  // The state file of versions seen; empty for none.
  std::string state_file;
  std::string channel = kDefaultChannel;
  // Seconds since the epoch; nullopt for the clock.
  std::optional<int64_t> now;
};

// The manifest a client goes on with.
struct TrustedManifest {
  // The manifest's JSON text: from the verified payload when it was
  // signed, so that every file is checked against what the keys signed.
  std::string json;
  // It came in an envelope, and was checked against the root when `signed_release`
  // is set.
  bool from_envelope = false;
  std::optional<SignedManifest> signed_release;
  uint64_t root_version = 0;
};

// Checks the text of the channel's manifest document against `trust`: with
// a root key, the root chain from roots/, the signatures, the channel, the
// versions the state file records (which it then raises) and the expiry;
// an unsigned manifest is then refused. Refusals are Kind::kUntrusted with
// the reason alone as message.
ClientResult<TrustedManifest> open_manifest(Transport& transport, const std::string& text,
                                            const TrustSettings& trust);

// Fetches the channel's manifest document, then as open_manifest.
ClientResult<TrustedManifest> fetch_trusted_manifest(Transport& transport, const TrustSettings& trust);

// The manifest `opened` holds, as parse_manifest reads it, signed or bare.
ClientResult<PublishedManifest> parse_manifest(const TrustedManifest& opened);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_TRUSTED_MANIFEST_H_
