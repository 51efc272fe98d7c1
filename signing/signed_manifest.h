#ifndef MOSAICOR_SIGNING_SIGNED_MANIFEST_H_
#define MOSAICOR_SIGNING_SIGNED_MANIFEST_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "signing/envelope.h"
#include "signing/root.h"

namespace mosaicor {

// The channel manifest.json itself serves.
inline constexpr char kDefaultChannel[] = "default";

// Why `name` cannot name a channel, or empty: lower-case letters, digits,
// '.', '_' and '-', at most 64, and not a name only a path could differ by.
// "default" is accepted: it is the channel of manifest.json.
std::string channel_problem(std::string_view name);

// Where a channel's manifest lives: manifest.json for the default channel,
// channels/{name}/manifest.json for the others.
std::string channel_manifest_path(std::string_view channel);
// The directory of that path: "" or "channels/{name}/".
std::string channel_dir(std::string_view channel);

// The payload of a signed manifest: which channel, which version of it,
// until when, and the schema 3 manifest.json exactly as baked.
struct SignedManifest {
  std::string channel = kDefaultChannel;
  uint64_t version = 1;
  std::string expires;  // 2027-01-12T08:05:09Z
  // The manifest object's JSON text.
  std::string manifest;

  bool operator==(const SignedManifest&) const = default;
};

// The payload JSON, with `manifest` placed in it byte for byte.
std::string render_signed_manifest(const SignedManifest& payload);

// Parses a payload; `manifest` is the manifest object rendered with
// two-space indentation, as the bake renders it. Refused: a
// missing or mistyped member, a channel name that is not one, a version
// below 1, an expiry that is not a timestamp.
std::expected<SignedManifest, std::string> parse_signed_manifest(std::string_view json);

// The payload of a signed manifest's envelope, its signatures unchecked:
// for a publisher planning what to send, which checks them itself before
// it signs anything, never from what it read this way.
std::expected<SignedManifest, std::string> unwrap_signed_manifest(std::string_view envelope_json);

// What a client has seen, from its state file.
struct SeenVersions {
  uint64_t root_version = 0;
  // The highest release version seen on the channel asked for; 0 for none.
  uint64_t channel_version = 0;
};

// The checks a client makes of a signed manifest against the trusted root,
// in order: enough valid signatures by distinct release keys, the channel
// asked for, no older version than seen, not expired beyond `kClockSkew`
// at `now` (seconds since the epoch). The payload when all pass.
inline constexpr int64_t kClockSkewSeconds = 5 * 60;
std::expected<SignedManifest, std::string> verify_signed_manifest(const Envelope& envelope,
                                                                  const RootPayload& root,
                                                                  std::string_view channel,
                                                                  const SeenVersions& seen,
                                                                  int64_t now);

// Refuses a root older than the one a client has seen.
std::expected<void, std::string> check_root_version(uint64_t version, const SeenVersions& seen);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_SIGNED_MANIFEST_H_
