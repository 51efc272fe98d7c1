#ifndef MOSAICOR_PUBLISH_ROOT_COMMAND_H_
#define MOSAICOR_PUBLISH_ROOT_COMMAND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "cli/tool_error.h"
#include "publish/remote_store.h"

namespace mosaicor {

// Makes a new ed25519 key in the PEM file `path` (0600, never over an
// existing file) and prints its public key and key id.
ToolResult<void> run_keygen(const std::string& path);

// Prints the public key and key id of the existing key file `path`, as
// run_keygen printed them.
ToolResult<void> run_public_of(const std::string& path);

struct RootOptions {
  std::string remote;
  std::string root_key_file;
  // Public keys, as keygen prints them.
  std::vector<std::string> release_keys;
  uint32_t threshold = 1;
  // The current root key, when the root key changes.
  std::string previous_root_key_file;
  bool dry_run = false;
};

// Writes the next root version, signed by its root key (and by the previous
// one when it changes), to roots/{N}.root.json and then root.json.
ToolResult<void> publish_root(RemoteStore& store, const RootOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_ROOT_COMMAND_H_
