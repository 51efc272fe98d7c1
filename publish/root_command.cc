/*
 * Implements the key commands and the publishing of a signed root. run_keygen and run_public_of
 * work on one private key file and print its public key and key id. publish_root reads the
 * remote's root.json, if any, and builds the next version with the given root key, release keys
 * and threshold. It checks that version as a client would and signs it with the new root key and,
 * on a rotation, the previous one. It then writes the version's own file before root.json.
 */
#include "publish/root_command.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cli/logging.h"
#include "common/expected_macros.h"
#include "publish/remote_store.h"
#include "signing/key_file.h"
#include "signing/root.h"

namespace mosaicor {
namespace {

ToolError invalid(std::string message) { return ToolError::validation(std::move(message)); }

// Stops at the first key that does not parse; the error names the --release-key flag.
ToolResult<std::vector<PublicKey>> parse_release_keys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> keys;
  for (const std::string& text : texts) {
    MOSAICOR_ASSIGN_OR_RETURN(PublicKey key, PublicKey::from_text(text), [](const std::string& e) {
      return invalid(fmt::format("--release-key: {}", e));
    });
    keys.push_back(key);
  }
  return keys;
}

// The key that signs beside the new root key: none when the root key stays,
// the previous one when it changes; refused when the change lacks it.
ToolResult<std::optional<PrivateKey>> previous_signer(const std::optional<RootPayload>& current,
                                                      const PrivateKey& root_key,
                                                      const std::string& previous_file) {
  // With no previous file, all is fine unless root.json exists with a different key. A previous
  // file needs an existing root.json and must hold exactly its root key. A previous file given
  // while the key stays the same is still accepted and co-signs.
  const PublicKey new_key = root_key.public_key();
  if (previous_file.empty()) {
    if (current && current->root_key != new_key) {
      return std::unexpected(invalid(fmt::format(
          "the root key changes from {} to {}: give the current root key as --previous-root-key, "
          "or clients refuse the new root",
          current->root_key.keyid(), new_key.keyid())));
    }
    return std::nullopt;
  }
  if (!current) {
    return std::unexpected(invalid("--previous-root-key: there is no root.json yet to follow on from"));
  }
  MOSAICOR_ASSIGN_OR_RETURN(PrivateKey previous, read_private_key_file(previous_file), invalid);
  if (previous.public_key() != current->root_key) {
    return std::unexpected(invalid(fmt::format(
        "--previous-root-key is key {}, but root version {} has root key {}",
        previous.public_key().keyid(), current->version, current->root_key.keyid())));
  }
  return previous;
}

}  // namespace

namespace {

void print_public_key(const PrivateKey& key) {
  const PublicKey pub = key.public_key();
  fmt::print("public key: {}\nkey id: {}\n", pub.text(), pub.keyid());
}

}  // namespace

// Generates the key and writes its file before printing, so a failed write prints nothing.
ToolResult<void> run_keygen(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(const PrivateKey key, PrivateKey::generate(), invalid);
  MOSAICOR_RETURN_IF_ERROR(write_private_key_file(path, key), invalid);
  print_public_key(key);
  return {};
}

ToolResult<void> run_public_of(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(const PrivateKey key, read_private_key_file(path), invalid);
  print_public_key(key);
  return {};
}

ToolResult<void> publish_root(RemoteStore& store, const RootOptions& options) {
  MOSAICOR_ASSIGN_OR_RETURN(const PrivateKey root_key, read_private_key_file(options.root_key_file),
                            invalid);
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<PublicKey> release_keys,
                            parse_release_keys(options.release_keys));
  MOSAICOR_ASSIGN_OR_RETURN(
      const std::optional<std::string> newest_text,
      read_if_there(store, kRootPath, kEnvelopeMaxBytes));
  std::optional<RootPayload> current;
  if (newest_text) {
    MOSAICOR_ASSIGN_OR_RETURN(SignedRoot newest, read_signed_root(*newest_text),
                              [](const std::string& e) {
                                return invalid(fmt::format("{} on the remote: {}", kRootPath, e));
                              });
    current = std::move(newest.root);
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<PrivateKey> previous,
                            previous_signer(current, root_key, options.previous_root_key_file));

  // The first root is version 1; otherwise it is one more than root.json's, so 4 becomes 5.
  const RootPayload root{current ? current->version + 1 : 1, root_key.public_key(),
                         std::move(release_keys), options.threshold};
  // Checked as a client will check it, before anything is sent.
  MOSAICOR_RETURN_IF_ERROR(parse_root_payload(render_root_payload(root)), [](const std::string& e) {
    return invalid(fmt::format("the new root is refused: {}", e));
  });
  const std::string version_path = root_version_path(root.version);
  MOSAICOR_ASSIGN_OR_RETURN(
      const std::optional<std::string> taken,
      read_if_there(store, version_path, kEnvelopeMaxBytes));
  // Version files are write-once: if roots/ already has version N while root.json names N-1,
  // nothing is written.
  if (taken) {
    return std::unexpected(invalid(fmt::format(
        "{} is on the remote already, but {} names version {}: versions are never rewritten",
        version_path, kRootPath, root.version - 1)));
  }
  // One encoded envelope, ending in a newline, goes to both paths, so root.json matches the newest
  // version file byte for byte.
  const std::string text =
      encode_envelope(sign_root(root, root_key, previous ? &*previous : nullptr)) + "\n";

  if (!quiet_output()) {
    fmt::print("mosaicor-publish: root version {}: root key {}{}, {} release key{}, threshold {}\n",
               root.version, root.root_key.keyid(),
               previous ? fmt::format(" (rotated from {})", previous->public_key().keyid()) : "",
               root.release_keys.size(), root.release_keys.size() == 1 ? "" : "s", root.threshold);
    for (const PublicKey& key : root.release_keys) fmt::print("  release key {}\n", key.keyid());
    if (options.dry_run) {
      fmt::print("mosaicor-publish: dry run: {} and {} not written\n", version_path, kRootPath);
    }
  }
  if (options.dry_run) return {};
  // Flushed so the lines above reach stdout before the writes begin.
  std::fflush(stdout);
  // The version's own file first: root.json must never name a version that
  // roots/ lacks.
  // A version's file never changes; root.json does.
  MOSAICOR_RETURN_IF_ERROR(write_to(store, version_path, text, CacheClass::kImmutable));
  MOSAICOR_RETURN_IF_ERROR(write_to(store, kRootPath, text, CacheClass::kMutable));
  if (!quiet_output()) fmt::print("mosaicor-publish: wrote {} and {}\n", version_path, kRootPath);
  return {};
}

}  // namespace mosaicor
