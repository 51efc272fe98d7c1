#ifndef MOSAICOR_SIGNING_RELEASE_STATE_H_
#define MOSAICOR_SIGNING_RELEASE_STATE_H_

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "signing/signed_manifest.h"

namespace mosaicor {

// What a client remembers between runs, so that an origin cannot serve it
// an older root or release than it has already seen:
// {"root_version": R, "channels": {"default": V, ...}}.
struct ReleaseState {
  uint64_t root_version = 0;
  std::map<std::string, uint64_t, std::less<>> channels;

  SeenVersions seen(std::string_view channel) const;
  // Raises what is recorded to the versions given, never lowers it.
  void record(uint64_t root, std::string_view channel, uint64_t release);

  bool operator==(const ReleaseState&) const = default;
};

// The state in the file at `path`; an empty state when there is no file.
std::expected<ReleaseState, std::string> read_release_state(const std::string& path);

// Writes the state whole to a temporary name beside `path`, then renames it
// over `path`, so that a reader finds the old state or the new, never a
// part; the temporary name is removed when anything fails.
std::expected<void, std::string> write_release_state(const std::string& path,
                                                    const ReleaseState& state);

}  // namespace mosaicor

#endif  // MOSAICOR_SIGNING_RELEASE_STATE_H_
