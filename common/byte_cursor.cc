#include "common/byte_cursor.h"

namespace mosaicor {

ReadResult<std::span<const uint8_t>> ByteCursor::bytes(uint64_t length, const char* eod_text) {
  if (remaining() < length) {
    return std::unexpected(eod_text ? ReadError::end_of_data(eod_text) : ReadError::end_of_data());
  }
  // A padding skip may have left the position past the end; an empty read
  // there is fine, but subspan must not be asked for an offset beyond size.
  if (length == 0) return std::span<const uint8_t>();
  auto view = data_.subspan(position_, length);
  position_ += length;
  return view;
}

ReadResult<void> ByteCursor::skip(uint64_t count) {
  if (count > UINT64_MAX - position_) return std::unexpected(ReadError::invalid_seek());
  position_ += count;
  return {};
}

}  // namespace mosaicor
