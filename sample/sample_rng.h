#ifndef MOSAICOR_SAMPLE_SAMPLE_RNG_H_
#define MOSAICOR_SAMPLE_SAMPLE_RNG_H_

#include <cstdint>
#include <span>
#include <vector>

namespace mosaicor {

// xoshiro256** seeded through splitmix64: the sample world's only source of
// randomness, so a seed gives the same bytes on every run and machine.
class SampleRng {
 public:
  // Each part of the world draws from its own stream, so a change in how one
  // part is made leaves the bytes of the others as they were.
  SampleRng(uint64_t seed, uint64_t stream) {
    uint64_t x = seed ^ mix64(stream);
    for (uint64_t& word : state_) {
      x += kGolden;
      word = mix64(x);
    }
  }

  uint64_t next() {
    const uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }

  // Uniform in [0, n); n must not be 0. The multiply-shift bias is far below
  // anything the world's proportions could show.
  uint32_t below(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(u32()) * n) >> 32);
  }

  // Uniform in [lo, hi].
  uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }

  // Uniform in [0, 1) with 53 bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  bool chance(double p) { return unit() < p; }

  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 40) * 0x1.0p-24f;
  }

  // A size in [lo, hi] averaging about `mean`, shaped like an exponential:
  // many small values, a few several times the mean. Only integer and
  // basic float operations, so no maths library can change the bytes.
  uint32_t skewed(uint32_t lo, uint32_t mean, uint32_t hi);

  // Picks an index by integer weights.
  size_t pick(std::span<const uint32_t> weights);

  template <typename T>
  const T& element(const std::vector<T>& items) {
    return items[below(static_cast<uint32_t>(items.size()))];
  }

  void fill(std::span<uint8_t> out);

 private:
  static constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

  // The splitmix64 finaliser.
  static uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  uint64_t state_[4];
};

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_SAMPLE_RNG_H_
