#ifndef MOSAICOR_BAKE_BOOT_PACK_H_
#define MOSAICOR_BAKE_BOOT_PACK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dat/asset_bundle.h"
#include "manifest/manifest_v1.h"
#include "bake/output_tree.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Writes boot.qma for `tree`: every bundle entry the boot keep set selects,
// in bundle key order. The boot pack is written under a temporary name, its
// size and digest taken from the bytes read back through the file this
// process wrote, and it is staged to replace boot.qma when the manifest is
// published, unless boot.qma already holds those bytes. Failures: QmaWrite
// with the boot.qma path, Validation "re-read boot pack".
ToolResult<BootPack> write_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                     OutputTree& tree);

// Streams the boot pack into `fd`, which the writer takes over and closes;
// returns the covers. `path` names the boot pack in errors (QmaWrite).
ToolResult<std::vector<std::string>> stream_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                                      UniqueFd fd, const std::string& path);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_BOOT_PACK_H_
