/*
 * Out-of-line RecordReader steps: each does nothing once an error is held, a failing byte read
 * gets the reader's frame through fail_field, and finish rewinds the cursor to the record's start
 * before returning the error.
 */
#include "common/record_reader.h"

namespace mosaicor {

RecordReader& RecordReader::bytes(const char* name, uint64_t length, std::vector<uint8_t>& out,
                                  const char* eod_text) {
  std::span<const uint8_t> view;
  // Reuses the view overload and copies only on success, so out stays unchanged on failure.
  if (bytes(name, length, view, eod_text).ok()) out.assign(view.begin(), view.end());
  return *this;
}

RecordReader& RecordReader::bytes(const char* name, uint64_t length, std::span<const uint8_t>& out,
                                  const char* eod_text) {
  if (!ok()) return *this;
  auto view = in_.bytes(length, eod_text);
  if (!view) {
    fail_field(name, std::move(view.error()));
  } else {
    out = *view;
  }
  return *this;
}

RecordReader& RecordReader::skip(uint64_t count) {
  if (!ok()) return *this;
  // A failed skip is stored without a frame, unlike a field read.
  if (auto skipped = in_.skip(count); !skipped) error_ = std::move(skipped.error());
  return *this;
}

RecordReader& RecordReader::fail(std::string message) {
  // Only the first failure is kept; a later call leaves it alone.
  if (ok()) error_ = ReadError::message(std::move(message), in_.position());
  return *this;
}

ReadResult<void> RecordReader::finish() {
  if (!ok()) {
    in_.set_position(start_);
    return std::unexpected(std::move(*error_));
  }
  return {};
}

void RecordReader::fail_field(const char* name, ReadError error) {
  if (record_ != nullptr) error.add_frame(name, record_);
  error_ = std::move(error);
}

}  // namespace mosaicor
