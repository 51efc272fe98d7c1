/*
 * Opens a written boot pack as a QMA archive, reporting an open failure as DatOpen with its path,
 * and walks it from the boot landblock.
 */
#include "bake/boot_verify.h"

#include "common/expected_macros.h"
#include "dat/archive/qma_reader.h"

namespace mosaicor {

ToolResult<BootReachability> verify_boot_pack(const std::string& path, uint32_t landblock) {
  MOSAICOR_ASSIGN_OR_RETURN(const QmaReader reader, QmaReader::open(path), [&](const DatError& error) {
    return ToolError::dat_open(path, error.to_string());
  });
  return walk_boot_pack(reader, landblock);
}

}  // namespace mosaicor
