/*
 * compress_lrs writes a u32 length, then LZ tokens chosen greedily: at each position it follows a
 * hash chain of earlier positions whose next three bytes hash alike, takes the longest match, and
 * otherwise emits a literal. The chains live in a thread_local table shared by every call on that
 * thread. LrsTokenWriter packs the token kinds into control bytes, reserving each control byte in
 * the output ahead of the eight tokens it flags.
 */
#include "dat/utils/lrs_encoder.h"

#include <algorithm>
#include <vector>

#include "common/byte_writer.h"

namespace mosaicor {
namespace {

// 4095 is the largest value of the 12-bit distance field, and 17 is the 4-bit length field's 15
// plus 2.
constexpr size_t kMaxDistance = 4095;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 17;
constexpr int kHashBits = 15;
constexpr int kMaxChainSteps = 32;

// Hash chains reused across calls. Positions are global (a running base plus
// the index in the current input), so a new call starts with every older
// position already out of reach and nothing has to be cleared: the builder
// compresses hundreds of thousands of small files.
struct MatchTables {
  // head holds the newest position for each hash; prev, indexed by position modulo 4096, links
  // each position to the older one with the same hash. Only the last 4095 positions are ever
  // looked up, so a ring of 4096 slots is enough.
  std::vector<int64_t> head = std::vector<int64_t>(size_t{1} << kHashBits, -1);
  std::vector<int64_t> prev = std::vector<int64_t>(kMaxDistance + 1, -1);
  int64_t base = 0;
};

uint32_t hash3(const uint8_t* p) {
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  // Multiplying by an odd constant and keeping the top 15 bits spreads the three bytes over every
  // bucket.
  return (v * 2654435761u) >> (32 - kHashBits);
}

}  // namespace

void LrsTokenWriter::literal(uint8_t byte) {
  control_bit(false);
  out_.push_back(byte);
}

void LrsTokenWriter::reference(uint32_t distance, uint32_t length) {
  control_bit(true);
  out_.push_back(static_cast<uint8_t>(distance & 0xFF));
  // For example, distance 0x123 and length 5 give the bytes 0x23 and 0x13.
  out_.push_back(static_cast<uint8_t>((((distance >> 8) & 0x0F) << 4) | ((length - 2) & 0x0F)));
}

void LrsTokenWriter::control_bit(bool set) {
  if (bits_left_ == 0) {
    control_at_ = out_.size();
    out_.push_back(0);
    bits_left_ = 8;
  }
  --bits_left_;
  // The first token of a group sets bit 7, the bit the decoder tests first.
  if (set) out_[control_at_] |= static_cast<uint8_t>(1u << bits_left_);
}

Bytes compress_lrs(std::span<const uint8_t> data) {
  thread_local MatchTables tables;
  const int64_t base = tables.base;
  // Every position from earlier calls now lies below the new base, so chain walks stop when they
  // reach them.
  tables.base += static_cast<int64_t>(data.size() + kMaxDistance + 1);

  // Room for the worst case, all literals: n bytes, one control byte per eight, and the header.
  ByteWriter header(4 + data.size() + data.size() / 8 + 1);
  header.u32(static_cast<uint32_t>(data.size()));
  Bytes out = header.take();
  LrsTokenWriter tokens(out);

  const size_t n = data.size();
  auto insert = [&](size_t at) {
    // A position with fewer than three bytes after it cannot be hashed.
    if (at + kMinMatch > n) return;
    int64_t& head = tables.head[hash3(data.data() + at)];
    const int64_t global = base + static_cast<int64_t>(at);
    tables.prev[static_cast<size_t>(global) % (kMaxDistance + 1)] = head;
    head = global;
  };

  size_t at = 0;
  while (at < n) {
    size_t best_length = 0;
    size_t best_distance = 0;
    if (at + kMinMatch <= n) {
      const int64_t here = base + static_cast<int64_t>(at);
      // Candidates below this would be more than 4095 back or belong to an earlier input.
      const int64_t lowest = std::max<int64_t>(base, here - static_cast<int64_t>(kMaxDistance));
      const size_t longest = std::min(kMaxMatch, n - at);
      int64_t candidate = tables.head[hash3(data.data() + at)];
      for (int step = 0; step < kMaxChainSteps && candidate >= lowest; ++step) {
        const size_t from = static_cast<size_t>(candidate - base);
        size_t length = 0;
        while (length < longest && data[from + length] == data[at + length]) ++length;
        if (length > best_length) {
          best_length = length;
          best_distance = at - from;
          if (length == longest) break;
        }
        candidate = tables.prev[static_cast<size_t>(candidate) % (kMaxDistance + 1)];
      }
    }
    // Matches shorter than three bytes cost as much as literals, so none are emitted.
    if (best_length >= kMinMatch) {
      tokens.reference(best_distance, best_length);
      // Each covered position is hashed too, so later matches can start inside this one.
      for (size_t k = 0; k < best_length; ++k) insert(at + k);
      at += best_length;
    } else {
      tokens.literal(data[at]);
      insert(at);
      ++at;
    }
  }
  return out;
}

}  // namespace mosaicor
