// Runs both bakes on the input as the --input QMA archive, each into an
// output directory emptied first, then verifies the boot pack each wrote.
// The log shows errors only, as the tool's does by default: at the info
// level every run would print a line per phase.

#include <cstddef>
#include <cstdint>

#include "bake/bake.h"
#include "bake/boot_verify.h"
#include "cli/logging.h"
#include "bake/output_tree.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mosaicor::init_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  MosaicorOptions options;
  options.input = fuzz::write_scratch_file("input.qma", {data, size});
  for (uint32_t version : {2u, 1u}) {
    options.manifest_version = version;
    options.output = fuzz::cleared_scratch_path("out");
    auto baked = shard_bundle_dispatch(options);
    if (!baked) {
      (void)baked.error().render();
      continue;
    }
    auto reachability =
        verify_boot_pack(join_path(options.output, "boot.qma"), options.boot_landblock);
    if (!reachability) (void)reachability.error().render();
  }
  return 0;
}
