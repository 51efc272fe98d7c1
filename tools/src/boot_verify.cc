/*
 * Opens a written boot pack by path and walks the given landblock inside it; only the open can
 * fail.
 */
#include "tools/src/boot_verify.h"

#include "dat/src/archive/qma_reader.h"

namespace mosaicor {

ToolResult<BootReachability> verify_boot_pack(const std::string& path, uint32_t landblock) {
  auto reader = QmaReader::open(path);
  if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().to_string()));
  return walk_boot_pack(*reader, landblock);
}

}  // namespace mosaicor
