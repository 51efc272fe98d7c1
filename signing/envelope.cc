#include "signing/envelope.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/expected_macros.h"
#include "signing/base64.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

std::expected<std::string, std::string> text_member(const ordered_json& object, const char* name,
                                                    const char* where) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(fmt::format("{} has no text member {}", where, name));
  }
  return it->get<std::string>();
}

std::expected<std::vector<uint8_t>, std::string> base64_member(const ordered_json& object,
                                                               const char* name,
                                                               const char* where) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::string text, text_member(object, name, where));
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(fmt::format("{} member {} is not base64", where, name));
  return std::move(*bytes);
}

}  // namespace

std::string pre_authentication_encoding(std::string_view payload_type, std::string_view payload) {
  return fmt::format("DSSEv1 {} {} {} {}", payload_type.size(), payload_type, payload.size(),
                     payload);
}

Envelope sign_envelope(std::string payload_type, std::string payload,
                       std::span<const PrivateKey* const> keys) {
  Envelope envelope{std::move(payload_type), std::move(payload), {}};
  const std::string signed_bytes =
      pre_authentication_encoding(envelope.payload_type, envelope.payload);
  for (const PrivateKey* key : keys) {
    envelope.signatures.push_back({key->public_key().keyid(), key->sign(as_bytes(signed_bytes))});
  }
  return envelope;
}

std::string encode_envelope(const Envelope& envelope) {
  ordered_json doc;
  doc["payloadType"] = envelope.payload_type;
  doc["payload"] = base64_encode(as_bytes(envelope.payload));
  doc["signatures"] = ordered_json::array();
  for (const EnvelopeSignature& s : envelope.signatures) {
    doc["signatures"].push_back({{"keyid", s.keyid}, {"sig", base64_encode(s.sig)}});
  }
  return doc.dump(2);
}

bool is_envelope(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  return doc.is_object() && doc.contains("payloadType");
}

std::expected<Envelope, std::string> decode_envelope(std::string_view json,
                                                     std::string_view payload_type) {
  if (json.size() > kEnvelopeMaxBytes) {
    return std::unexpected(fmt::format("envelope is larger than {} bytes", kEnvelopeMaxBytes));
  }
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string("envelope is not a JSON object"));
  Envelope envelope;
  MOSAICOR_ASSIGN_OR_RETURN(envelope.payload_type, text_member(doc, "payloadType", "envelope"));
  if (envelope.payload_type != payload_type) {
    return std::unexpected(fmt::format("envelope holds {}, not {}", envelope.payload_type.substr(0, 100),
                                       payload_type));
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<uint8_t> payload,
                            base64_member(doc, "payload", "envelope"));
  envelope.payload.assign(payload.begin(), payload.end());
  auto signatures = doc.find("signatures");
  if (signatures == doc.end() || !signatures->is_array()) {
    return std::unexpected(std::string("envelope has no list member signatures"));
  }
  if (signatures->size() > kMaxSignatures) {
    return std::unexpected(fmt::format("envelope has {} signatures; at most {} are read",
                                       signatures->size(), kMaxSignatures));
  }
  for (const ordered_json& item : *signatures) {
    if (!item.is_object()) return std::unexpected(std::string("a signature is not a JSON object"));
    EnvelopeSignature signature;
    MOSAICOR_ASSIGN_OR_RETURN(signature.keyid, text_member(item, "keyid", "signature"));
    MOSAICOR_ASSIGN_OR_RETURN(signature.sig, base64_member(item, "sig", "signature"));
    envelope.signatures.push_back(std::move(signature));
  }
  return envelope;
}

SignatureTally tally_signatures(const Envelope& envelope, std::span<const PublicKey> known) {
  const std::string signed_bytes =
      pre_authentication_encoding(envelope.payload_type, envelope.payload);
  SignatureTally tally;
  for (const EnvelopeSignature& signature : envelope.signatures) {
    auto key = std::ranges::find_if(
        known, [&](const PublicKey& k) { return k.keyid() == signature.keyid; });
    if (key == known.end()) {
      ++tally.unknown;
    } else if (key->verifies(as_bytes(signed_bytes), signature.sig)) {
      tally.valid.insert(signature.keyid);
    } else {
      tally.failed.push_back(signature.keyid);
    }
  }
  return tally;
}

bool signed_by(const Envelope& envelope, const PublicKey& key) {
  return tally_signatures(envelope, std::span(&key, 1)).valid.contains(key.keyid());
}

}  // namespace mosaicor
