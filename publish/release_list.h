#ifndef MOSAICOR_PUBLISH_RELEASE_LIST_H_
#define MOSAICOR_PUBLISH_RELEASE_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/transport.h"
#include "cli/tool_error.h"

namespace mosaicor {

// One manifest.json a remote keeps: live on a channel, or kept under
// releases/ for a rollback.
struct ListedRelease {
  std::string path;  // manifest.json, channels/{name}/manifest.json, releases/{generated_at}/manifest.json
  bool live = false;
  std::string generated_at;
  uint32_t schema = 0;
  std::optional<uint64_t> number;  // schema 3's release
  // The channel a live manifest serves; for a kept one, the channel its
  // signature names, if it is signed.
  std::optional<std::string> channel;
  std::optional<uint64_t> signed_version;
  std::string expires;  // of a signed one
};

// The live releases (the default channel's first, then the other channels
// by name) and the complete ones kept under releases/, newest first. A
// manifest that cannot be read fails the listing, naming it. Signatures
// are not checked: `mosaicor-inspect check --root-key` does that.
ToolResult<std::vector<ListedRelease>> list_releases(Transport& transport);

// One line per release under a header line, in columns.
std::string render_release_table(const std::vector<ListedRelease>& releases);
nlohmann::ordered_json release_list_json(const std::string& remote,
                                         const std::vector<ListedRelease>& releases);

struct ReleasesOptions {
  std::string remote;
  bool json = false;  // one JSON document on standard output instead of the table
};

// Adds the subcommand `releases` to `app`, filling `options`.
CLI::App* add_releases_command(CLI::App& app, ReleasesOptions& options);

// `mosaicor-publish releases`: prints what the remote keeps.
ToolResult<void> print_releases(Transport& transport, const ReleasesOptions& options);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_LIST_H_
