#ifndef MOSAICOR_COMMON_READ_ERROR_H_
#define MOSAICOR_COMMON_READ_ERROR_H_

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace mosaicor {

// One context frame: the field whose read failed and the record declaring it.
struct ReadFrame {
  const char* field;
  const char* record;

  // "While parsing field '<field>' in <Record>"
  std::string to_string() const;
  bool operator==(const ReadFrame& other) const;
};

// The failure of a binary record read or write: a cause plus the context
// frames added on the way out, innermost first.
class ReadError {
 public:
  enum class Cause { kEndOfData, kInvalidSeek, kMessage, kIo };

  static ReadError end_of_data(std::string text = "failed to fill whole buffer");
  static ReadError invalid_seek();
  static ReadError message(std::string text, uint64_t position);
  static ReadError io(IoError error);

  Cause cause() const { return cause_; }
  // The cause's own text, without frames.
  const std::string& cause_text() const { return text_; }
  // For kMessage: the read position at which the decoder raised it.
  uint64_t position() const { return position_; }
  const std::vector<ReadFrame>& frames() const { return frames_; }
  std::vector<std::string> frame_texts() const;

  ReadError& add_frame(const char* field, const char* record);

  // The cause's text followed by each frame, innermost first.
  std::string to_string() const;

 private:
  ReadError(Cause cause, std::string text, uint64_t position)
      : cause_(cause), text_(std::move(text)), position_(position) {}

  Cause cause_;
  std::string text_;
  uint64_t position_ = 0;
  std::vector<ReadFrame> frames_;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_READ_ERROR_H_
