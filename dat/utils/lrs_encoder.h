#ifndef MOSAICOR_DAT_UTILS_LRS_ENCODER_H_
#define MOSAICOR_DAT_UTILS_LRS_ENCODER_H_

#include <cstdint>
#include <span>

#include "dat/resource.h"

namespace mosaicor {

// Encodes `data` in the format decompress_lrs reads, with a greedy matcher
// (longest match of 3 to 17 bytes within the last 4095). Round-trips any
// input of up to 4 GiB - 1 bytes.
Bytes compress_lrs(std::span<const uint8_t> data);

// Appends tokens to `out`, opening a control byte before every eight: the
// encoder's output stage, also used to hand-make streams (after a u32
// length) that the encoder would never produce.
class LrsTokenWriter {
 public:
  explicit LrsTokenWriter(Bytes& out) : out_(out) {}

  void literal(uint8_t byte);
  // Distance is kept to 12 bits and length (2 to 17) to 4; distance 0 is
  // the end marker.
  void reference(uint32_t distance, uint32_t length);

 private:
  void control_bit(bool set);

  Bytes& out_;
  size_t control_at_ = 0;
  int bits_left_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_LRS_ENCODER_H_
