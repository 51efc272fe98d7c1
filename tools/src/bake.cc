/*
 * Picks the bake for the requested manifest version. For versions 1 and 2 it creates the output
 * directory, checks that some input was named, and then returns a validation error. Any other
 * version is refused before the output directory is touched.
 */
#include "tools/src/bake.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/src/quote.h"

namespace mosaicor {
namespace {

// Placeholder until the bakes exist: goes as far as their first steps.
ToolResult<BakeOutput> first_steps(const MosaicorOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.output, ec);
  if (ec) {
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", quoted_form(options.output), ec.message())));
  }
  // This check runs after the directory is made, so a run with no input still leaves the output
  // directory behind.
  if (!options.input && !options.eor_portal && !options.eor_cell && !options.eor_local) {
    return std::unexpected(
        ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
  }
  return std::unexpected(ToolError::validation("bake not available in this build"));
}

}  // namespace

ToolResult<BakeOutput> shard_bundle_dispatch(const MosaicorOptions& options) {
  switch (options.manifest_version) {
    case 1:
    case 2:
      return first_steps(options);
    default:
      return std::unexpected(ToolError::validation(fmt::format(
          "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
  }
}

}  // namespace mosaicor
