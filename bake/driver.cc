/*
 * Runs one bake and reports it: a start line, the bake through shard_bundle_dispatch, a summary
 * line and, when asked, a check that re-opens the written boot pack and gates the exit status on
 * the boot landblock's reachability.
 */
#include "bake/driver.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "bake/bake.h"
#include "bake/boot_verify.h"
#include "bake/output_tree.h"

namespace mosaicor {

ToolResult<int> run(const MosaicorOptions& options, bool verify_boot_reachability) {
  fmt::print("mosaicor: starting (manifest v{})...\n", options.manifest_version);
  // stdout is flushed after each report so its lines come out before later output, including the
  // stderr gate failure.
  std::fflush(stdout);

  MOSAICOR_ASSIGN_OR_RETURN(const auto output, shard_bundle_dispatch(options));

  fmt::print(
      "mosaicor: done \u2014 manifest v{}, {}, {} boot covers, manifest.json at {}\n",
      output.manifest_version(), output.summary(), output.boot_covers(),
      quoted_form(join_path(options.output, "manifest.json")));
  std::fflush(stdout);
  // Without the gate, a bake that did not fail exits 0.
  if (!verify_boot_reachability) return 0;

  MOSAICOR_ASSIGN_OR_RETURN(const BootReachability reachability,
                   verify_boot_pack(join_path(options.output, output.boot_pack_path()), options.boot_landblock));
  fmt::print("{}", format_report(reachability, options.boot_landblock));
  if (reachability.fully_packable) {
    fmt::print("mosaicor: boot landblock 0x{:04X} is fully packable (visual chain) \u2705\n",
               options.boot_landblock);
    std::fflush(stdout);
    return 0;
  }
  std::fflush(stdout);
  fmt::print(stderr,
             "mosaicor: boot landblock 0x{:04X} is NOT fully packable ({} dangling DID(s)) \u2014 "
             "boot pack gate FAILED\n",
             options.boot_landblock, reachability.missing.size());
  // A failed gate is a finished run with status 3, not an error result, so the report above is
  // still printed.
  return 3;
}

}  // namespace mosaicor
