#ifndef MOSAICOR_TOOLS_BOOT_PACK_H_
#define MOSAICOR_TOOLS_BOOT_PACK_H_

#include <cstdint>
#include <string>

#include "dat/src/asset_bundle.h"
#include "manifest/src/manifest_v1.h"
#include "tools/src/tool_error.h"

namespace mosaicor {

// Writes boot.qma into `output_dir` (under a temporary name, renamed into
// place when complete): every bundle entry the boot keep set
// selects, in bundle key order. Then reads the file back for its size and
// digest. Failures: QmaWrite while writing, Validation "re-read boot pack".
ToolResult<BootPack> write_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                     const std::string& output_dir);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_BOOT_PACK_H_
