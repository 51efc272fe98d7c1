#ifndef MOSAICOR_MANIFEST_PUBLISH_H_
#define MOSAICOR_MANIFEST_PUBLISH_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/src/io_error.h"

namespace mosaicor {

// Replaces the file `name` in the directory `dir` with `bytes` so that a
// reader, even after a crash, sees either the old file or the new one whole:
// the bytes go to a temporary file in `dir` (created with mode 0666 before
// the umask), which is flushed to disk, renamed over `name`, and then the
// directory itself is flushed.
//
// `name` is a single path component. On a failure before the rename the old
// file is untouched and the temporary removed; the error is the system's. A
// failure to flush the directory after the rename is reported too, though the
// new file is then already in place.
std::expected<void, IoError> publish_file_durably(const std::string& dir, const std::string& name,
                                                  std::span<const uint8_t> bytes);

// Flushes everything written to the file system that holds `dir` (one
// syncfs(2)), so that files written before a publication are on disk before
// the file that points at them.
std::expected<void, IoError> sync_file_system(const std::string& dir);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_PUBLISH_H_
