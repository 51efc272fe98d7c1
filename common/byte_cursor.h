#ifndef MOSAICOR_COMMON_BYTE_CURSOR_H_
#define MOSAICOR_COMMON_BYTE_CURSOR_H_

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "common/expected_macros.h"
#include "common/read_error.h"

namespace mosaicor {

template <typename T>
concept Primitive = std::same_as<T, uint8_t> || std::same_as<T, uint16_t> ||
                    std::same_as<T, uint32_t> || std::same_as<T, uint64_t> ||
                    std::same_as<T, int32_t> || std::same_as<T, float>;

// A read-only view of one resource's bytes with a 64-bit read position. Reads
// never go past the end: a short read fails with end of data and leaves the
// position where it was. A position beyond the end is legal (a padding skip
// may put it there); it simply leaves nothing to read.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data) : data_(data) {}

  uint64_t position() const { return position_; }
  void set_position(uint64_t position) { position_ = position; }
  std::span<const uint8_t> data() const { return data_; }

  uint64_t remaining() const {
    return position_ >= data_.size() ? 0 : data_.size() - position_;
  }

  // Little-endian primitive read.
  template <Primitive T>
  ReadResult<T> read() {
    if (remaining() < sizeof(T)) return std::unexpected(ReadError::end_of_data());
    T value = load<T>(data_.data() + position_);
    position_ += sizeof(T);
    return value;
  }

  // The next `length` bytes, without copying. On a shortage the cause text is
  // `eod_text` (the record reader's default unless a decoder names another).
  ReadResult<std::span<const uint8_t>> bytes(uint64_t length,
                                             const char* eod_text = nullptr);

  // Moves the position forward without reading; only an overflowing target
  // fails.
  ReadResult<void> skip(uint64_t count);

  template <Primitive T>
  static T load(const uint8_t* p) {
    if constexpr (std::same_as<T, float>) {
      return std::bit_cast<float>(load<uint32_t>(p));
    } else if constexpr (std::same_as<T, int32_t>) {
      return static_cast<int32_t>(load<uint32_t>(p));
    } else {
      T value;
      std::memcpy(&value, p, sizeof(T));
      if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
      return value;
    }
  }

 private:
  std::span<const uint8_t> data_;
  uint64_t position_ = 0;
};

// Free-function form of a primitive read, usable as a list element reader.
template <Primitive T>
ReadResult<T> read_le(ByteCursor& in) {
  return in.read<T>();
}

// `N` bytes copied into a fixed array (magics, stored names, digests).
template <size_t N>
ReadResult<std::array<uint8_t, N>> read_byte_array(ByteCursor& in) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::span<const uint8_t> view, in.bytes(N));
  std::array<uint8_t, N> out;
  std::copy(view.begin(), view.end(), out.begin());
  return out;
}

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_BYTE_CURSOR_H_
