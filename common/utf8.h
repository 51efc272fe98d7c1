#ifndef MOSAICOR_COMMON_UTF8_H_
#define MOSAICOR_COMMON_UTF8_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mosaicor {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3), or 0 when the input ends inside
  // an otherwise valid sequence.
  size_t error_len = 0;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
};

std::optional<Utf8Error> validate_utf8(std::string_view bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_UTF8_H_
