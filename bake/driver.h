#ifndef MOSAICOR_BAKE_DRIVER_H_
#define MOSAICOR_BAKE_DRIVER_H_

#include "bake/options.h"
#include "cli/tool_error.h"

namespace mosaicor {

// One run after the options are parsed: the start line, the bake, the done
// line and, when asked, the boot pack gate. Returns the exit status of a run
// that did not fail (0, or 3 when the gate fails).
ToolResult<int> run(const MosaicorOptions& options, bool verify_boot_reachability);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_DRIVER_H_
