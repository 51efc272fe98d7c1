/*
 * Turns the text of a channel's manifest into a TrustedManifest under the client's TrustSettings.
 * Bare JSON passes only when no root key is pinned. With a key, the steps run in order: decode the
 * envelope, read the state file, walk from the pinned key to the newest root, then verify the
 * manifest against that root, the channel, the seen versions and the time. The state file is
 * rewritten only after all of these succeed.
 */
#include "client/trusted_manifest.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/timestamp.h"
#include "signing/release_state.h"
#include "signing/envelope.h"
#include "signing/root.h"

namespace mosaicor {
namespace {

// Adapter so the error macros turn a reason string into a kUntrusted error.
ClientError untrusted(const std::string& reason) { return ClientError::untrusted(reason); }

// The newest root the pinned key leads to, through root.json and roots/.
ClientResult<RootPayload> trusted_root(Transport& transport, const PublicKey& pinned,
                                       const SeenVersions& seen) {
  // Capped like every envelope, so a huge root.json fails before its bytes are kept.
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile newest, transport.fetch(kRootPath, kEnvelopeMaxBytes));
  // Only its version is read here; the chain decides what it is worth.
  MOSAICOR_ASSIGN_OR_RETURN(const SignedRoot claimed, read_signed_root(newest.bytes),
                            [&](const std::string& e) {
                              return ClientError::malformed(
                                  fmt::format("{}: {}", quoted_form(transport.locate(kRootPath)), e));
                            });
  // The claimed version is checked against recorded versions before any roots/ file is fetched.
  MOSAICOR_RETURN_IF_ERROR(check_root_version(claimed.root.version, seen), untrusted);
  // Gives verify_root_chain a fetcher of numbered roots that reports failures as plain message
  // text.
  auto fetch = [&transport](uint64_t version) -> std::expected<std::string, std::string> {
    auto file = transport.fetch(root_version_path(version), kEnvelopeMaxBytes);
    if (!file) return std::unexpected(file.error().message());
    return std::move(file->bytes);
  };
  MOSAICOR_ASSIGN_OR_RETURN(RootPayload root,
                            verify_root_chain(pinned, claimed.root.version, fetch), untrusted);
  return root;
}

}  // namespace

ClientResult<TrustedManifest> open_manifest(Transport& transport, const std::string& text,
                                            const TrustSettings& trust) {
  const std::string path = channel_manifest_path(trust.channel);
  TrustedManifest opened;
  if (!is_envelope(text)) {
    // A pinned key forbids unsigned manifests.
    if (trust.root_key) return std::unexpected(untrusted("manifest is not signed"));
    opened.json = text;
    return opened;
  }
  opened.from_envelope = true;
  auto malformed = [&](const std::string& e) {
    return ClientError::malformed(fmt::format("{}: {}", quoted_form(transport.locate(path)), e));
  };
  // No key: the payload is unwrapped unchecked, so signed_release stays unset and root_version
  // stays 0.
  if (!trust.root_key) {
    MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload, unwrap_signed_manifest(text), malformed);
    opened.json = std::move(payload.manifest);
    return opened;
  }
  MOSAICOR_ASSIGN_OR_RETURN(const Envelope envelope, decode_envelope(text, kManifestPayloadType),
                            malformed);
  ReleaseState state;
  // With no state file, an empty ReleaseState is used, so nothing counts as seen before.
  if (!trust.state_file.empty()) {
    MOSAICOR_ASSIGN_OR_RETURN(state, read_release_state(trust.state_file), untrusted);
  }
  const SeenVersions seen = state.seen(trust.channel);
  MOSAICOR_ASSIGN_OR_RETURN(const RootPayload root, trusted_root(transport, *trust.root_key, seen));
  MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload,
                            verify_signed_manifest(envelope, root, trust.channel, seen,
                                                   trust.now.value_or(seconds_now())),
                            untrusted);
  if (!trust.state_file.empty()) {
    // Recorded only after every check passed, so a refused manifest never raises the stored
    // versions.
    state.record(root.version, trust.channel, payload.version);
    MOSAICOR_RETURN_IF_ERROR(write_release_state(trust.state_file, state), untrusted);
  }
  // The JSON is taken from the verified payload, not from the outer text.
  opened.json = payload.manifest;
  opened.root_version = root.version;
  opened.signed_release = std::move(payload);
  return opened;
}

ClientResult<TrustedManifest> fetch_trusted_manifest(Transport& transport, const TrustSettings& trust) {
  MOSAICOR_ASSIGN_OR_RETURN(const FetchedFile file,
                            transport.fetch(channel_manifest_path(trust.channel), kEnvelopeMaxBytes));
  return open_manifest(transport, file.bytes, trust);
}

ClientResult<PublishedManifest> parse_manifest(const TrustedManifest& opened) {
  // A manifest unwrapped without a key still parses as signed, because from_envelope alone decides
  // the origin.
  return parse_manifest(opened.json,
                        opened.from_envelope ? ManifestOrigin::kSigned : ManifestOrigin::kBare);
}

}  // namespace mosaicor
