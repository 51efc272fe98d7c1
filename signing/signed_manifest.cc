#include "signing/signed_manifest.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/timestamp.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

constexpr size_t kChannelMaxLength = 64;

}  // namespace

std::string channel_problem(std::string_view name) {
  if (name.empty() || name.size() > kChannelMaxLength) {
    return fmt::format("a channel name is 1 to {} characters", kChannelMaxLength);
  }
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return "a channel name holds only a-z, 0-9, '.', '_' and '-'";
  }
  // "." and ".." would name a directory other than the channel's own.
  if (name == "." || name == "..") return "a channel name is not \".\" or \"..\"";
  return {};
}

std::string channel_dir(std::string_view channel) {
  if (channel == kDefaultChannel) return "";
  return fmt::format("channels/{}/", channel);
}

std::string channel_manifest_path(std::string_view channel) {
  return channel_dir(channel) + "manifest.json";
}

std::string render_signed_manifest(const SignedManifest& payload) {
  // The manifest goes in as its text, so that the payload carries the bytes
  // the bake wrote rather than a re-rendering of them.
  return fmt::format("{{\n  \"channel\": {},\n  \"version\": {},\n  \"expires\": {},\n  \"manifest\": {}\n}}",
                     ordered_json(payload.channel).dump(), payload.version,
                     ordered_json(payload.expires).dump(), payload.manifest);
}

std::expected<SignedManifest, std::string> parse_signed_manifest(std::string_view json) {
  const auto doc = ordered_json::parse(json, nullptr, false);
  if (!doc.is_object()) return std::unexpected(std::string("signed payload is not a JSON object"));
  auto text = [&doc](const char* name) -> const ordered_json* {
    auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
  };
  SignedManifest payload;
  const ordered_json* channel = text("channel");
  if (channel == nullptr) return std::unexpected(std::string("signed payload has no text channel"));
  payload.channel = channel->get<std::string>();
  if (payload.channel != kDefaultChannel) {
    if (const std::string problem = channel_problem(payload.channel); !problem.empty()) {
      return std::unexpected(fmt::format("signed payload channel {}: {}",
                                         quoted_form(payload.channel.substr(0, 100)), problem));
    }
  }
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_unsigned() || version->get<uint64_t>() < 1) {
    return std::unexpected(std::string("signed payload version must be an integer of at least 1"));
  }
  payload.version = version->get<uint64_t>();
  const ordered_json* expires = text("expires");
  if (expires == nullptr || !seconds_from_iso_8601(expires->get<std::string>())) {
    return std::unexpected(std::string("signed payload expires must be a time like 2027-01-12T08:05:09Z"));
  }
  payload.expires = expires->get<std::string>();
  auto manifest = doc.find("manifest");
  if (manifest == doc.end() || !manifest->is_object()) {
    return std::unexpected(std::string("signed payload has no manifest object"));
  }
  payload.manifest = manifest->dump(2);
  return payload;
}

std::expected<void, std::string> check_root_version(uint64_t version, const SeenVersions& seen) {
  if (version < seen.root_version) {
    return std::unexpected(fmt::format("root version {} is older than version {} already seen",
                                       version, seen.root_version));
  }
  return {};
}

std::expected<SignedManifest, std::string> unwrap_signed_manifest(std::string_view envelope_json) {
  MOSAICOR_ASSIGN_OR_RETURN(const Envelope envelope,
                            decode_envelope(envelope_json, kManifestPayloadType));
  return parse_signed_manifest(envelope.payload);
}

std::expected<SignedManifest, std::string> verify_signed_manifest(const Envelope& envelope,
                                                                  const RootPayload& root,
                                                                  std::string_view channel,
                                                                  const SeenVersions& seen,
                                                                  int64_t now) {
  const SignatureTally tally = tally_signatures(envelope, root.release_keys);
  if (tally.valid.size() < root.threshold) {
    if (!tally.failed.empty()) {
      return std::unexpected(fmt::format("signature by key {} does not verify", tally.failed.front()));
    }
    if (tally.unknown > 0) return std::unexpected(std::string("signature by an unknown key"));
    return std::unexpected(fmt::format("release has {} valid signatures; the root asks for {}",
                                       tally.valid.size(), root.threshold));
  }
  // Parsed only now: until the signatures hold, the payload is anyone's.
  auto payload = parse_signed_manifest(envelope.payload);
  if (!payload) return payload;
  if (payload->channel != channel) {
    return std::unexpected(fmt::format("release is for channel {}, not {}", payload->channel, channel));
  }
  if (payload->version < seen.channel_version) {
    return std::unexpected(fmt::format("release version {} is older than version {} already seen",
                                       payload->version, seen.channel_version));
  }
  if (now > *seconds_from_iso_8601(payload->expires) + kClockSkewSeconds) {
    return std::unexpected(fmt::format("release expired at {}", payload->expires));
  }
  return payload;
}

}  // namespace mosaicor
