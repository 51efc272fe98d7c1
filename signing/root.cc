#include "signing/root.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/expected_macros.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

ordered_json key_json(const PublicKey& key) {
  return {{"keyid", key.keyid()}, {"public_key", key.text()}};
}

std::expected<PublicKey, std::string> parse_key(const ordered_json& item, std::string_view where) {
  if (!item.is_object() || !item.contains("keyid") || !item["keyid"].is_string() ||
      !item.contains("public_key") || !item["public_key"].is_string()) {
    return std::unexpected(fmt::format("{} must be an object with keyid and public_key", where));
  }
  MOSAICOR_ASSIGN_OR_RETURN(PublicKey key, PublicKey::from_text(item["public_key"].get<std::string>()),
                            [&](const std::string& e) { return fmt::format("{}: {}", where, e); });
  if (item["keyid"].get<std::string>() != key.keyid()) {
    return std::unexpected(fmt::format("{}: keyid is not the SHA-256 of its public key", where));
  }
  return key;
}

std::optional<uint64_t> unsigned_member(const ordered_json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

std::string root_version_path(uint64_t version) { return fmt::format("roots/{}.root.json", version); }

std::string render_root_payload(const RootPayload& root) {
  ordered_json doc;
  doc["type"] = "root";
  doc["version"] = root.version;
  doc["root_key"] = key_json(root.root_key);
  doc["release_keys"] = ordered_json::array();
  for (const PublicKey& key : root.release_keys) doc["release_keys"].push_back(key_json(key));
  doc["threshold"] = root.threshold;
  return doc.dump(2);
}

std::expected<RootPayload, std::string> parse_root_payload(std::string_view json) {
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string("root is not a JSON object"));
  if (doc.value("type", ordered_json()) != "root") {
    return std::unexpected(std::string("root payload type is not \"root\""));
  }
  const auto version = unsigned_member(doc, "version");
  if (!version || *version < 1) {
    return std::unexpected(std::string("root version must be an integer of at least 1"));
  }
  if (!doc.contains("root_key")) return std::unexpected(std::string("root has no root_key"));
  MOSAICOR_ASSIGN_OR_RETURN(PublicKey root_key, parse_key(doc["root_key"], "root_key"));
  RootPayload root{*version, root_key, {}, 0};
  auto keys = doc.find("release_keys");
  if (keys == doc.end() || !keys->is_array()) {
    return std::unexpected(std::string("root has no list release_keys"));
  }
  for (size_t i = 0; i < keys->size(); ++i) {
    MOSAICOR_ASSIGN_OR_RETURN(PublicKey key,
                              parse_key((*keys)[i], fmt::format("release_keys[{}]", i)));
    if (std::ranges::find(root.release_keys, key) != root.release_keys.end()) {
      return std::unexpected(fmt::format("release key {} is listed twice", key.keyid()));
    }
    root.release_keys.push_back(key);
  }
  const auto threshold = unsigned_member(doc, "threshold");
  if (!threshold || *threshold < 1 || *threshold > root.release_keys.size()) {
    return std::unexpected(fmt::format("root threshold must be from 1 to {}, the release keys listed",
                                       root.release_keys.size()));
  }
  root.threshold = static_cast<uint32_t>(*threshold);
  return root;
}

std::expected<SignedRoot, std::string> read_signed_root(std::string_view json) {
  MOSAICOR_ASSIGN_OR_RETURN(Envelope envelope, decode_envelope(json, kRootPayloadType));
  MOSAICOR_ASSIGN_OR_RETURN(RootPayload root, parse_root_payload(envelope.payload));
  return SignedRoot{std::move(envelope), std::move(root)};
}

Envelope sign_root(const RootPayload& root, const PrivateKey& root_key, const PrivateKey* previous) {
  std::vector<const PrivateKey*> keys;
  if (previous != nullptr && previous->public_key() != root_key.public_key()) keys.push_back(previous);
  keys.push_back(&root_key);
  return sign_envelope(kRootPayloadType, render_root_payload(root), keys);
}

std::expected<RootPayload, std::string> verify_root_chain(const PublicKey& pinned, uint64_t newest,
                                                          const RootFetch& fetch) {
  if (newest > kMaxRootVersions) {
    return std::unexpected(
        fmt::format("root version {} is beyond the {} versions a client walks", newest, kMaxRootVersions));
  }
  std::optional<RootPayload> trusted;
  for (uint64_t version = 1; version <= newest; ++version) {
    MOSAICOR_ASSIGN_OR_RETURN(const std::string text, fetch(version));
    MOSAICOR_ASSIGN_OR_RETURN(const SignedRoot signed_root, read_signed_root(text),
                              [&](const std::string& e) {
                                return fmt::format("{}: {}", root_version_path(version), e);
                              });
    const RootPayload& root = signed_root.root;
    if (root.version != version) {
      return std::unexpected(fmt::format("{} holds root version {}", root_version_path(version),
                                         root.version));
    }
    const bool self_signed = signed_by(signed_root.envelope, root.root_key);
    if (!trusted) {
      if (root.root_key == pinned && self_signed) trusted = root;
      continue;
    }
    if (!signed_by(signed_root.envelope, trusted->root_key)) {
      return std::unexpected(fmt::format("root version {} is not signed by the root key of version {}",
                                         version, version - 1));
    }
    if (!self_signed) {
      return std::unexpected(fmt::format("root version {} is not signed by its own root key", version));
    }
    trusted = root;
  }
  if (!trusted) {
    return std::unexpected(
        fmt::format("no root version up to {} has the pinned root key {}", newest, pinned.keyid()));
  }
  return std::move(*trusted);
}

}  // namespace mosaicor
