/*
 * Builds little-endian binary records in a growing byte vector. Each call appends and returns the
 * writer, so calls chain. take() moves the buffer out; call clear() before reusing the writer.
 */
#ifndef MOSAICOR_COMMON_BYTE_WRITER_H_
#define MOSAICOR_COMMON_BYTE_WRITER_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace mosaicor {

// Appends little-endian fields to a growing buffer; the writing side of the
// record rules. Callers write the buffer to a file in one go.
class ByteWriter {
 public:
  ByteWriter() = default;
  // Reserves capacity only; size() stays 0.
  explicit ByteWriter(size_t reserve) { buffer_.reserve(reserve); }

  ByteWriter& u8(uint8_t v) { buffer_.push_back(v); return *this; }
  ByteWriter& u16(uint16_t v) { return put(v); }
  ByteWriter& u32(uint32_t v) { return put(v); }
  ByteWriter& u64(uint64_t v) { return put(v); }
  // Written as its two's-complement bit pattern.
  ByteWriter& i32(int32_t v) { return put(static_cast<uint32_t>(v)); }
  // The float's IEEE bit pattern, not a converted integer.
  ByteWriter& f32(float v) { return put(std::bit_cast<uint32_t>(v)); }
  ByteWriter& bytes(std::span<const uint8_t> data) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) {
    buffer_.insert(buffer_.end(), s.begin(), s.end());
    return *this;
  }
  // Padding; n of 0 appends nothing.
  ByteWriter& zeros(size_t n) { buffer_.resize(buffer_.size() + n, 0); return *this; }
  // Unsigned LEB128.
  ByteWriter& leb128(uint64_t v) {
    // Seven bits per byte, low bits first, with the high bit set while more follow. For 300 that
    // gives 0xAC then 0x02; 0 becomes a single 0x00.
    while (v > 0x7F) {
      buffer_.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    buffer_.push_back(static_cast<uint8_t>(v));
    return *this;
  }

  size_t size() const { return buffer_.size(); }
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  std::vector<uint8_t> take() { return std::move(buffer_); }
  void clear() { buffer_.clear(); }

 private:
  template <typename T>
  ByteWriter& put(T v) {
    const size_t at = buffer_.size();
    buffer_.resize(at + sizeof(T));
    // Byte i takes bits 8i and up, so the output is low byte first on any host: 0x01020304 becomes
    // 04 03 02 01.
    for (size_t i = 0; i < sizeof(T); ++i) buffer_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return *this;
  }

  std::vector<uint8_t> buffer_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_BYTE_WRITER_H_
