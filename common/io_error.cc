/*
 * Builds IoError values for an errno with its strerror text, and for the two short-transfer
 * conditions with code 0.
 */
#include "common/io_error.h"

#include <cstring>

namespace mosaicor {

IoError IoError::from_errno(int err) {
  return IoError{Kind::kOs, err, std::strerror(err)};
}

IoError IoError::unexpected_eof(std::string text) {
  return IoError{Kind::kUnexpectedEof, 0, std::move(text)};
}

IoError IoError::write_zero() {
  return IoError{Kind::kWriteZero, 0, "failed to write whole buffer"};
}

}  // namespace mosaicor
