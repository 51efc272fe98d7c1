#ifndef MOSAICOR_SIGNING_ENVELOPE_H_
#define MOSAICOR_SIGNING_ENVELOPE_H_

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signing/ed25519.h"

namespace mosaicor {

inline constexpr char kRootPayloadType[] = "application/vnd.mosaicor.root+json";
inline constexpr char kManifestPayloadType[] = "application/vnd.mosaicor.manifest+json";

// The most bytes of an envelope a reader takes: the cap of manifest.json,
// which a signed manifest replaces.
inline constexpr uint64_t kEnvelopeMaxBytes = uint64_t{64} << 20;
// The most signatures an envelope may carry.
inline constexpr size_t kMaxSignatures = 16;

struct EnvelopeSignature {
  std::string keyid;
  std::vector<uint8_t> sig;

  bool operator==(const EnvelopeSignature&) const = default;
};

// A payload of a declared type with signatures over both. The payload is
// verified as the bytes it was sent as, then parsed: no canonical JSON.
struct Envelope {
  std::string payload_type;
  std::string payload;
  std::vector<EnvelopeSignature> signatures;

  bool operator==(const Envelope&) const = default;
};

// What each signature signs: the pre-authentication encoding
// "DSSEv1 {len(type)} {type} {len(body)} {body}", lengths in decimal.
std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload);

// The envelope signed by each of `keys`, in their order.
Envelope sign_envelope(std::string payload_type, std::string payload,
                       std::span<const PrivateKey* const> keys);

// {"payloadType": ..., "payload": <base64>, "signatures": [{"keyid", "sig"}]}
std::string encode_envelope(const Envelope& envelope);

// Whether a document is an envelope rather than a bare manifest: a JSON
// object with a payloadType member.
bool is_envelope(std::string_view json);

// Decodes an envelope whose payloadType must be `payload_type`. Refused: a
// document over kEnvelopeMaxBytes, more than kMaxSignatures signatures, a
// payload or sig that is not base64, a member missing or mistyped.
std::expected<Envelope, std::string> decode_envelope(std::string_view json,
                                                     std::string_view payload_type);

// How the signatures of an envelope fare against a set of known keys.
struct SignatureTally {
  // Keyids of known keys with a valid signature; each counts once.
  std::set<std::string> valid;
  // Keyids of known keys whose signature does not verify.
  std::vector<std::string> failed;
  // Signatures by keys not known.
  size_t unknown = 0;
};

SignatureTally tally_signatures(const Envelope& envelope, std::span<const PublicKey> known);

// Whether `key` has a valid signature on the envelope.
bool signed_by(const Envelope& envelope, const PublicKey& key);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_ENVELOPE_H_
