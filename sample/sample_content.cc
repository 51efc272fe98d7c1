/*
 * Shared helpers that write the random parts of records. They produce filler bytes with built-in
 * repetition, placements limited to eight fixed turns about the vertical axis, and vertices with a
 * fixed upward normal. Each draws only from the given rng.
 */
#include "sample/sample_content.h"

#include <algorithm>
#include <array>
#include <vector>

namespace mosaicor {

namespace {

// (w, z) of rotations about the vertical axis by multiples of 45 degrees.
constexpr std::array<Quaternion, 8> kTurns = {{
    {1.0f, 0.0f, 0.0f, 0.0f},
    {0.9238795f, 0.0f, 0.0f, 0.3826834f},
    {0.7071068f, 0.0f, 0.0f, 0.7071068f},
    {0.3826834f, 0.0f, 0.0f, 0.9238795f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {-0.3826834f, 0.0f, 0.0f, 0.9238795f},
    {-0.7071068f, 0.0f, 0.0f, 0.7071068f},
    {-0.9238795f, 0.0f, 0.0f, 0.3826834f},
}};

}  // namespace

void append_structured(ByteWriter& out, SampleRng& rng, size_t n) {
  const size_t start = out.size();
  const size_t end = start + n;
  uint8_t run[32];
  while (out.size() < end) {
    const size_t left = end - out.size();
    const size_t written = out.size() - start;
    // Repeats start only once 16 bytes exist. After that, half the steps copy 4 to 24 bytes from
    // up to 2048 bytes back.
    if (written >= 16 && rng.chance(0.5)) {
      // A repeat of an earlier stretch, within the compressor's window.
      const size_t length = std::min<size_t>(rng.between(4, 24), left);
      const size_t distance =
          rng.between(1, static_cast<uint32_t>(std::min<size_t>(written, 2048)));
      const size_t from = out.size() - distance;
      // Copying one byte at a time lets a repeat overlap its own output: a distance of 1 and a
      // length of 10 writes one byte ten times.
      for (size_t k = 0; k < length; ++k) out.u8(out.buffer()[from + k]);
    } else {
      // Both branches are clamped to `left`, so exactly `n` bytes are written.
      const size_t length = std::min<size_t>(rng.between(4, 32), left);
      rng.fill(std::span<uint8_t>(run, length));
      out.bytes(std::span<const uint8_t>(run, length));
    }
  }
}

Frame random_frame(SampleRng& rng, float extent) {
  Frame frame;
  frame.origin = {rng.uniform(-extent, extent), rng.uniform(-extent, extent),
                  rng.uniform(0.0f, extent / 8)};
  frame.orientation = kTurns[rng.below(kTurns.size())];
  return frame;
}

void append_vertex(ByteWriter& out, SampleRng& rng, uint16_t index, float extent) {
  out.u16(index).u16(1);
  out.f32(rng.uniform(-extent, extent)).f32(rng.uniform(-extent, extent));
  out.f32(rng.uniform(-extent, extent));
  // The normal is always (0, 0, 1).
  out.f32(0.0f).f32(0.0f).f32(1.0f);
  out.f32(rng.uniform(0.0f, 1.0f)).f32(rng.uniform(0.0f, 1.0f));
}

}  // namespace mosaicor
