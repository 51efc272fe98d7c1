#ifndef MOSAICOR_TOOLS_OUTPUT_DIR_H_
#define MOSAICOR_TOOLS_OUTPUT_DIR_H_

#include <span>
#include <string>
#include <string_view>

#include "common/src/file_io.h"
#include "tools/src/tool_error.h"

namespace mosaicor {

// A directory of the output tree, open as a handle so that the many files
// and links below it are made relative to it, with its full path kept for
// messages only.
struct OutputDir {
  UniqueFd fd;
  std::string path;

  std::string child_path(std::string_view name) const;
};

// "<path>/<name>" as messages show it.
std::string join_path(std::string_view dir, std::string_view name);

// Creates the output directory with every missing parent (an existing one is
// accepted) and opens it. Failure: "create output dir {}: {}".
ToolResult<OutputDir> create_output_dir(const std::string& path);

// Creates `name` below `parent` unless it exists, and opens it. A symbolic
// link in its place is refused rather than followed, so nothing is written
// outside the output tree. Failure: "<what> {}: {}" with the full path.
ToolResult<OutputDir> open_subdir(const OutputDir& parent, std::string_view name,
                                  std::string_view what);

// Creates or truncates `name` below `dir` for writing; a symbolic link at that
// name is refused, not followed.
std::expected<UniqueFd, IoError> create_file_in(const OutputDir& dir, const std::string& name);

// Makes `bytes` the whole content of `name` below `dir`, creating it if
// needed; a symbolic link at that name is refused, not followed. Meant for
// files named by their content: an existing file is overwritten in place and
// cut to length last, so one that already holds `bytes` stays whole even when
// the write fails. Failure: "write {}: {}".
ToolResult<void> write_file_in(const OutputDir& dir, const std::string& name,
                               std::span<const uint8_t> bytes);

// Makes what the bake wrote durable, then replaces manifest.json atomically:
// a crash leaves either the previous manifest or the new one, never a torn
// file or one that points at data not yet on disk. Failure: "write {}: {}".
ToolResult<void> publish_manifest(const std::string& output_dir, std::string_view json);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_OUTPUT_DIR_H_
