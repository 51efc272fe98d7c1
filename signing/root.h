#ifndef MOSAICOR_SIGNING_ROOT_H_
#define MOSAICOR_SIGNING_ROOT_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/ed25519.h"
#include "signing/envelope.h"

namespace mosaicor {

// root.json on a remote names the newest version; roots/{N}.root.json keeps
// every version, never rewritten.
inline constexpr char kRootPath[] = "root.json";
std::string root_version_path(uint64_t version);

// The most root versions a client walks. Each rotation or change of release
// keys adds one; a remote claiming more is refused rather than walked.
inline constexpr uint64_t kMaxRootVersions = 1000;

// One version of the root: the key that signs the next version, and the
// release keys of which `threshold` must sign a manifest.
struct RootPayload {
  uint64_t version = 1;
  PublicKey root_key;
  std::vector<PublicKey> release_keys;
  uint32_t threshold = 1;

  bool operator==(const RootPayload&) const = default;
};

// The payload JSON, two-space indentation.
std::string render_root_payload(const RootPayload& root);

// Parses a payload. Refused: a type other than "root", a version below 1, a
// threshold outside 1..number of release keys, a keyid that is not its
// public key's, the same release key twice.
std::expected<RootPayload, std::string> parse_root_payload(std::string_view json);

// A root.json as a document: the envelope and the payload it carries, not
// yet verified.
struct SignedRoot {
  Envelope envelope;
  RootPayload root;
};
std::expected<SignedRoot, std::string> read_signed_root(std::string_view json);

// The envelope of `root` signed by its own root key and, for a rotation,
// by the previous version's root key (`previous`, null when the key stays).
Envelope sign_root(const RootPayload& root, const PrivateKey& root_key,
                   const PrivateKey* previous = nullptr);

// The text of roots/{version}.root.json, or an error naming it.
using RootFetch = std::function<std::expected<std::string, std::string>(uint64_t version)>;

// The newest trusted root for a client that pins `pinned`: versions 1 to
// `newest` are fetched in order; those before the first whose root key is
// the pinned key and that is validly self-signed are passed over; from it
// on, each next version must carry the version number of its file and be
// signed by the previous version's root key and by its own. No version with
// the pinned key, or a break in the chain, is refused.
std::expected<RootPayload, std::string> verify_root_chain(const PublicKey& pinned, uint64_t newest,
                                                          const RootFetch& fetch);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_ROOT_H_
