#ifndef MOSAICOR_DAT_UTILS_INPUT_FILE_H_
#define MOSAICOR_DAT_UTILS_INPUT_FILE_H_

#include <cstdint>
#include <expected>
#include <string>

#include "common/file_io.h"
#include "common/io_error.h"

namespace mosaicor {

// Opens an input (an archive or a DAT container) read-only. Only a regular
// file is accepted: a FIFO or pipe has no length and cannot be read at an
// offset, a device or directory holds no container. The open does not wait
// for a FIFO's writer, so naming one fails at once instead of hanging.
std::expected<UniqueFd, IoError> open_input_file(const std::string& path);

// What a file's metadata says about its contents. Writing to the file or
// cutting it changes the stamp, so a reader can tell whether the file it
// read from is still the one it opened.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_s = 0;
  int64_t modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

std::expected<FileStamp, IoError> file_stamp(int fd);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_INPUT_FILE_H_
