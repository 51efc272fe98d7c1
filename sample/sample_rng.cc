#include "sample/sample_rng.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace mosaicor {

uint32_t SampleRng::skewed(uint32_t lo, uint32_t mean, uint32_t hi) {
  // A geometric count (mean 1) plus a uniform fraction (mean 0.5): a staircase
  // of uniform steps, each half as likely as the one before.
  const int steps = std::min(std::countr_zero(next() | (1ull << 40)), 40);
  const double draw = (steps + unit()) / 1.5;
  const double value = lo + static_cast<double>(mean - lo) * draw;
  return static_cast<uint32_t>(std::min(value, static_cast<double>(hi)));
}

size_t SampleRng::pick(std::span<const uint32_t> weights) {
  const uint32_t total = std::accumulate(weights.begin(), weights.end(), 0u);
  uint32_t ticket = below(total);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (ticket < weights[i]) return i;
    ticket -= weights[i];
  }
  return weights.size() - 1;
}

void SampleRng::fill(std::span<uint8_t> out) {
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const uint64_t word = next();
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  if (i < out.size()) {
    const uint64_t word = next();
    for (int b = 0; i < out.size(); ++i, ++b) out[i] = static_cast<uint8_t>(word >> (8 * b));
  }
}

}  // namespace mosaicor
