/*
 * Signs schema 3 manifests for a channel with release keys the remote's root allows.
 * open_release_signer verifies the root chain stored on the remote from version 1 up to the newest
 * root and checks the given private keys against it. read_channel reads and verifies what a
 * channel serves now; sign_channel_manifest builds the envelope, and write_channel uploads it.
 * sign_for_channel ties these together for a publish: it decides whether a release must be signed,
 * can be left as it is, or is refused, and signs it with the next channel version.
 */
#include "publish/release_signer.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/logging.h"
#include "common/expected_macros.h"
#include "manifest/manifest_v3.h"
#include "manifest/timestamp.h"
#include "publish/publish_phases.h"
#include "signing/key_file.h"

namespace mosaicor {
namespace {

ToolError invalid(std::string message) { return ToolError::validation(std::move(message)); }

constexpr char kOnlySchema3Signed[] =
    "only a schema 3 manifest is signed; schemas 1 and 2 stay unsigned";

}  // namespace

ToolResult<ReleaseSigner> open_release_signer(RemoteStore& store,
                                              const std::vector<std::string>& key_files,
                                              int64_t lifetime) {
  // Of the newest root only its version is used, as the target of the chain walk; its other
  // contents count only as verify_root_chain returns them.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<std::string> newest,
                            read_if_there(store, kRootPath, kEnvelopeMaxBytes));
  if (!newest) {
    return std::unexpected(invalid(fmt::format(
        "the remote has no {}; write one with mosaicor-publish root before signing releases",
        kRootPath)));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const SignedRoot claimed, read_signed_root(*newest),
                            [](const std::string& e) {
                              return invalid(fmt::format("{} on the remote: {}", kRootPath, e));
                            });
  // Reads each root version the chain walk asks for; a failed read or a missing file becomes an
  // error string for verify_root_chain.
  auto fetch = [&](uint64_t version) -> std::expected<std::string, std::string> {
    auto text = read_if_there(store, root_version_path(version), kEnvelopeMaxBytes);
    if (!text) return std::unexpected(text.error().message());
    if (!*text) return std::unexpected(fmt::format("{} is not on the remote", root_version_path(version)));
    return std::move(**text);
  };
  // The walk starts from the root key that version 1, as stored on the remote, carries.
  MOSAICOR_ASSIGN_OR_RETURN(const std::string first, fetch(1), invalid);
  MOSAICOR_ASSIGN_OR_RETURN(const SignedRoot first_root, read_signed_root(first),
                            [](const std::string& e) {
                              return invalid(fmt::format("{} on the remote: {}", root_version_path(1), e));
                            });
  MOSAICOR_ASSIGN_OR_RETURN(RootPayload root,
                            verify_root_chain(first_root.root.root_key, claimed.root.version, fetch),
                            [](const std::string& e) {
                              return invalid(fmt::format("the remote's root chain is refused: {}", e));
                            });
  ReleaseSigner signer{std::move(root), {}, lifetime};
  // Each key must be a release key of the verified root, so a key the root does not list is
  // refused before anything is signed.
  for (const std::string& file : key_files) {
    MOSAICOR_ASSIGN_OR_RETURN(PrivateKey key, read_private_key_file(file), invalid);
    const PublicKey pub = key.public_key();
    if (std::ranges::find(signer.root.release_keys, pub) == signer.root.release_keys.end()) {
      return std::unexpected(invalid(fmt::format(
          "--sign-key {} is not a release key of root version {}; clients would refuse what it signs",
          pub.keyid(), signer.root.version)));
    }
    signer.keys.push_back(std::move(key));
  }
  // The threshold counts distinct public keys: one key named twice counts once, so a threshold of
  // 2 with the same key file given twice fails, though signer.keys keeps both copies.
  std::vector<PublicKey> distinct;
  for (const PrivateKey& key : signer.keys) {
    if (std::ranges::find(distinct, key.public_key()) == distinct.end()) distinct.push_back(key.public_key());
  }
  if (distinct.size() < signer.root.threshold) {
    return std::unexpected(invalid(fmt::format(
        "root version {} asks for {} release keys to sign; --sign-key gives {}",
        signer.root.version, signer.root.threshold, distinct.size())));
  }
  return signer;
}

ToolResult<ChannelRelease> read_channel(RemoteStore& store, const ReleaseSigner& signer,
                                        const std::string& channel) {
  const std::string path = channel_manifest_path(channel);
  // The answer for a channel with no manifest: version 0, so its first signed manifest is version
  // 1.
  ChannelRelease current{channel, 0, {}, std::nullopt, false};
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<std::string> text,
                            read_if_there(store, path, kEnvelopeMaxBytes));
  if (!text) return current;
  // An unsigned manifest is reported, not refused; its version stays 0.
  if (!is_envelope(*text)) {
    current.unsigned_manifest = true;
    return current;
  }
  auto refused = [&path](const std::string& e) { return invalid(fmt::format("{} on the remote: {}", path, e)); };
  MOSAICOR_ASSIGN_OR_RETURN(const Envelope envelope, decode_envelope(*text, kManifestPayloadType), refused);
  // Only valid signatures by the root's release keys count. Fewer than the threshold refuses the
  // channel rather than reading it as version 0.
  const SignatureTally tally = tally_signatures(envelope, signer.root.release_keys);
  if (tally.valid.size() < signer.root.threshold) {
    return std::unexpected(refused(fmt::format(
        "not signed by {} release keys of root version {}", signer.root.threshold, signer.root.version)));
  }
  MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload, parse_signed_manifest(envelope.payload), refused);
  // An envelope signed for another channel is refused, so a copy moved between channels cannot set
  // this channel's version.
  if (payload.channel != channel) {
    return std::unexpected(refused(fmt::format("release is for channel {}, not {}", payload.channel, channel)));
  }
  current.version = payload.version;
  current.manifest = std::move(payload.manifest);
  current.expires = std::move(payload.expires);
  return current;
}

ToolResult<SignedChannelManifest> sign_channel_manifest(const ReleaseSigner& signer,
                                                        const std::string& channel,
                                                        const std::string& manifest,
                                                        uint64_t version) {
  // Schemas 1 and 2 stay unsigned.
  if (!declares_manifest_v3(manifest)) return std::unexpected(invalid(kOnlySchema3Signed));
  // 0 is what the caller's version + 1 gives once it wraps past the largest uint64_t.
  if (version == 0) return std::unexpected(invalid(fmt::format("channel {} has no more versions", channel)));
  // Expiry is now plus the signer's lifetime in seconds, written in ISO 8601.
  SignedChannelManifest made{
      {channel, version, iso_8601_from_seconds(seconds_now() + signer.lifetime), manifest}, ""};
  // Pointers into signer.keys, used only within this call; every key signs, duplicates included.
  std::vector<const PrivateKey*> keys;
  for (const PrivateKey& key : signer.keys) keys.push_back(&key);
  made.envelope = encode_envelope(sign_envelope(kManifestPayloadType,
                                                render_signed_manifest(made.payload), keys)) +
                  "\n";
  return made;
}

ToolResult<SignedManifest> write_channel(RemoteStore& store, const ReleaseSigner& signer,
                                         const std::string& channel, const std::string& manifest,
                                         uint64_t version, bool dry_run) {
  MOSAICOR_ASSIGN_OR_RETURN(const SignedChannelManifest made,
                            sign_channel_manifest(signer, channel, manifest, version));
  const std::string path = channel_manifest_path(channel);
  if (!quiet_output()) {
    fmt::print("mosaicor-publish: {}channel {} version {} at {}, expires {}\n",
               dry_run ? "dry run: " : "", channel, version, path, made.payload.expires);
  }
  // A dry run signs and reports but writes nothing.
  if (dry_run) return made.payload;
  // Flushed so the line above appears before anything run_phases prints.
  std::fflush(stdout);
  MOSAICOR_RETURN_IF_ERROR(run_phases(store, make_channel_plan(store.remote(), path, made.envelope),
                                      Release{}, false));
  return made.payload;
}

// Empty for an unsigned release; otherwise a clause starting with "; " to append to a sentence.
std::string signing_note(const std::optional<SignedChannelManifest>& signed_manifest) {
  if (!signed_manifest) return "";
  const SignedManifest& payload = signed_manifest->payload;
  return fmt::format("; signed as version {} of channel {}, expires {}", payload.version,
                     payload.channel, payload.expires);
}

void add_channel_json(nlohmann::ordered_json& doc, const std::string& channel,
                      const std::optional<SignedChannelManifest>& signed_manifest) {
  doc["channel"] = channel;
  // Set to null first so both keys are there, in this order, whether or not the manifest was
  // signed.
  doc["signed_version"] = nullptr;
  doc["expires"] = nullptr;
  if (signed_manifest) {
    doc["signed_version"] = signed_manifest->payload.version;
    doc["expires"] = signed_manifest->payload.expires;
  }
}

ToolResult<std::optional<SignedChannelManifest>> sign_for_channel(RemoteStore& store,
                                                                  const ChannelOptions& options,
                                                                  const Release& release,
                                                                  const Release* current) {
  const std::string& channel = options.name;
  const bool signs = !options.sign_keys.empty();
  // Only the default channel takes a schema 1 or 2 release.
  if (release.version != 3 && channel != kDefaultChannel) {
    return std::unexpected(invalid(fmt::format(
        "--channel {} needs a schema 3 release: schemas 1 and 2 have a boot.qma and catalogs "
        "under names every channel would share",
        channel)));
  }
  if (release.version != 3 && signs) return std::unexpected(invalid(kOnlySchema3Signed));
  if (!signs) {
    // Publishing unsigned over a signed channel is refused unless the text is the same.
    // Release::manifest_text is the baked manifest, the payload for a signed one, so an identical
    // release is left as it is.
    if (current != nullptr && current->signed_version > 0 &&
        current->manifest_text != release.manifest_text) {
      return std::unexpected(invalid(fmt::format(
          "channel {} serves a signed release (version {}): sign this one too with --sign-key, "
          "or clients that pin the root key refuse it",
          channel, current->signed_version)));
    }
    return std::nullopt;
  }
  // The same manifest already served signed needs no new envelope: nothing is signed and the
  // version is not raised.
  if (current != nullptr && current->signed_version > 0 &&
      current->manifest_text == release.manifest_text) {
    return std::nullopt;
  }
  // Opened only once signing is needed, so a release left as it is reads no root files.
  MOSAICOR_ASSIGN_OR_RETURN(const ReleaseSigner signer,
                            open_release_signer(store, options.sign_keys, options.lifetime));
  // Its version as its signatures vouch for it, not as read unchecked.
  MOSAICOR_ASSIGN_OR_RETURN(const ChannelRelease serving, read_channel(store, signer, channel));
  // An unsigned or empty channel reads as version 0, so signing starts at 1; otherwise it is one
  // above the verified version, e.g. 7 becomes 8.
  return sign_channel_manifest(signer, channel, release.manifest_text, serving.version + 1);
}

}  // namespace mosaicor
