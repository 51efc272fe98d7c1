/*
 * Creates a unique directory with mkdtemp, which fills in the XXXXXX in place, and removes it
 * whole on destruction.
 */
#include "publish/scratch_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

namespace mosaicor {

ToolResult<ScratchDir> ScratchDir::make() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "mosaicor-publish.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(ToolError::io("create", pattern, IoError::from_errno(errno)));
  }
  return ScratchDir(pattern);
}

ScratchDir::~ScratchDir() {
  // Errors are ignored; a moved-from ScratchDir has an empty path and removes nothing.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

}  // namespace mosaicor
