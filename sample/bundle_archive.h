#ifndef MOSAICOR_SAMPLE_BUNDLE_ARCHIVE_H_
#define MOSAICOR_SAMPLE_BUNDLE_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sample/portal_world.h"
#include "sample/sample_scale.h"
#include "cli/tool_error.h"

namespace mosaicor {

// The namespace of the records only the bundle archive carries.
inline constexpr std::string_view kCoreLabel = "quillmarsh/core";

// Writes `path`, a QMA bundle archive as a build pipeline hands it over
// beside the DAT files: the game's own `quillmarsh/core` records (scripts,
// interface images, settings) and older revisions of some `eor/portal`
// records of `catalog`, which the DAT files' revisions replace when both
// are read. From `revision` 1 on, the core records are revised as the
// containers' records are. Returns the number of entries.
ToolResult<size_t> write_bundle_archive(const std::string& path, const SampleScale& scale,
                                        uint64_t seed, uint32_t revision,
                                        const PortalCatalog& catalog);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_BUNDLE_ARCHIVE_H_
