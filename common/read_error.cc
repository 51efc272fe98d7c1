/*
 * Implements the read error type: named constructors set one cause with its text, context frames
 * are appended as the error passes outward through nested readers, and to_string joins the cause
 * text, a position for decoder messages, and each frame after "; ".
 */
#include "common/read_error.h"

#include <cstring>

#include <fmt/format.h>

namespace mosaicor {

std::string ReadFrame::to_string() const {
  return fmt::format("While parsing field '{}' in {}", field, record);
}

bool ReadFrame::operator==(const ReadFrame& other) const {
  // Frames compare by the characters of their names, not by pointer, so equal names held in
  // different strings still match.
  return std::strcmp(field, other.field) == 0 && std::strcmp(record, other.record) == 0;
}

ReadError ReadError::end_of_data(std::string text) {
  return ReadError(Cause::kEndOfData, std::move(text), 0);
}

ReadError ReadError::invalid_seek() {
  return ReadError(Cause::kInvalidSeek, "invalid seek to a negative or overflowing position", 0);
}

ReadError ReadError::message(std::string text, uint64_t position) {
  return ReadError(Cause::kMessage, std::move(text), position);
}

ReadError ReadError::io(IoError error) {
  // Only the I/O error's text is kept; the position stays 0.
  return ReadError(Cause::kIo, std::move(error.text), 0);
}

ReadError& ReadError::add_frame(const char* field, const char* record) {
  frames_.push_back(ReadFrame{field, record});
  return *this;
}

std::vector<std::string> ReadError::frame_texts() const {
  std::vector<std::string> texts;
  texts.reserve(frames_.size());
  for (const ReadFrame& frame : frames_) texts.push_back(frame.to_string());
  return texts;
}

std::string ReadError::to_string() const {
  std::string out = text_;
  // Only kMessage errors print their position; e.g. "bad tag (at position 12); While parsing field
  // 'id' in Stab".
  if (cause_ == Cause::kMessage) out += fmt::format(" (at position {})", position_);
  for (const ReadFrame& frame : frames_) {
    out += "; ";
    out += frame.to_string();
  }
  return out;
}

}  // namespace mosaicor
