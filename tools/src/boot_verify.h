#ifndef MOSAICOR_TOOLS_BOOT_VERIFY_H_
#define MOSAICOR_TOOLS_BOOT_VERIFY_H_

#include <cstdint>
#include <string>

#include "dat/src/boot_reachability.h"
#include "tools/src/tool_error.h"

namespace mosaicor {

// Re-opens a written boot pack (never the bundle) and walks the boot
// landblock's visual chain inside it. Only the open can fail (DatOpen).
ToolResult<BootReachability> verify_boot_pack(const std::string& path, uint32_t landblock);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_BOOT_VERIFY_H_
