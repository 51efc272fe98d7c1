#ifndef MOSAICOR_BAKE_BOOT_VERIFY_H_
#define MOSAICOR_BAKE_BOOT_VERIFY_H_

#include <cstdint>
#include <string>

#include "dat/boot_reachability.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Re-opens a written boot pack (never the bundle) and walks the boot
// landblock's visual chain inside it. Only the open can fail (DatOpen).
ToolResult<BootReachability> verify_boot_pack(const std::string& path, uint32_t landblock);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BOOT_VERIFY_H_
