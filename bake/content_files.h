#ifndef MOSAICOR_BAKE_CONTENT_FILES_H_
#define MOSAICOR_BAKE_CONTENT_FILES_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "bake/output_tree.h"
#include "cli/tool_error.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {

// Writes `bytes` below `dir` (the tree's directory `dir_name`) as a file
// named by its content, "{stem}.{h}{extension}" or, with no stem,
// "{h}{extension}", where h is the 32 hex digits of the first 16 bytes of
// its SHA-256, and describes it as the schema 3 manifest names it. Counts
// whether it wrote or found the file already there.
ToolResult<PublishedFile> put_named_by_digest(OutputTree& tree, const OutputDir& dir,
                                             std::string_view dir_name, std::string_view stem,
                                             std::string_view extension,
                                             std::span<const uint8_t> bytes, WriteCounts& counts);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_CONTENT_FILES_H_
