/*
 * Runs one bake through the version dispatch, then prints a summary with the manifest version,
 * shard and boot cover counts, and the manifest path.
 */
#include "tools/src/driver.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "tools/src/bake.h"

namespace mosaicor {

ToolResult<int> run(const MosaicorOptions& options, bool verify_boot_reachability) {
  fmt::print("mosaicor: starting (manifest v{})...\n", options.manifest_version);
  // Flushed so the start line appears before a long bake even when stdout is not a terminal.
  std::fflush(stdout);

  auto output = shard_bundle_dispatch(options);
  if (!output) return std::unexpected(std::move(output.error()));

  const std::string manifest_path =
      (std::filesystem::path(options.output) / "manifest.json").string();
  fmt::print("mosaicor: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at {}\n",
             output->manifest_version, output->unique_shards, output->boot_covers,
             quoted_form(manifest_path));
  std::fflush(stdout);
  if (!verify_boot_reachability) return 0;
  return 0;
}

}  // namespace mosaicor
