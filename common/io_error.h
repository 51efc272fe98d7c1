#ifndef MOSAICOR_COMMON_IO_ERROR_H_
#define MOSAICOR_COMMON_IO_ERROR_H_

#include <string>

namespace mosaicor {

// An operating-system I/O error, or one of the two end-of-stream conditions
// that reads and writes of an exact length report.
struct IoError {
  enum class Kind { kOs, kUnexpectedEof, kWriteZero };

  Kind kind = Kind::kOs;
  int code = 0;       // errno for kOs
  std::string text;   // what the error displays as

  static IoError from_errno(int err);
  static IoError unexpected_eof(std::string text = "failed to fill whole buffer");
  static IoError write_zero();

  bool operator==(const IoError&) const = default;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_IO_ERROR_H_
