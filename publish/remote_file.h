#ifndef MOSAICOR_PUBLISH_REMOTE_FILE_H_
#define MOSAICOR_PUBLISH_REMOTE_FILE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cli/tool_error.h"
#include "publish/rclone.h"

namespace mosaicor {

// The file `relative` of the remote, or nothing when it is not there; one
// larger than `max_bytes` is an error.
ToolResult<std::optional<std::string>> read_remote_file(const Rclone& rclone,
                                                        const std::string& remote,
                                                        const std::string& relative,
                                                        uint64_t max_bytes);

// Writes `bytes` to `relative` of the remote, whole, through rclone rcat.
ToolResult<void> write_remote_file(const Rclone& rclone, const std::string& remote,
                                   const std::string& relative, const std::string& bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_REMOTE_FILE_H_
