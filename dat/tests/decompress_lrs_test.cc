/*
 * Checks decompress_lrs on hand-written streams and on output from compress_lrs. A stream is a
 * four-byte declared length followed by a body of control bytes, literals and back-references. The
 * cases pin down how decoding stops when the declared length, the body or a bad reference runs out
 * first. The round trip sends varied inputs through the encoder and back, and bounds how far two
 * of them must shrink.
 */
#include "dat/utils/decompress_lrs.h"

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "dat/utils/lrs_encoder.h"

namespace mosaicor {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A declared length followed by a raw body.
Bytes stored(uint32_t declared, std::initializer_list<uint8_t> body) {
  // The declared length goes first, then the body as given, with nothing making the two agree.
  ByteWriter w;
  w.u32(declared).bytes(std::vector<uint8_t>(body));
  return w.take();
}

// A declared length followed by tokens written by `tokens`.
Bytes stored_tokens(uint32_t declared, const std::function<void(LrsTokenWriter&)>& tokens) {
  ByteWriter w;
  w.u32(declared);
  Bytes out = w.take();
  // The writer gets `out` after the length, so its tokens follow those four bytes.
  LrsTokenWriter writer(out);
  tokens(writer);
  return out;
}

struct DecompressCase {
  const char* name;
  Bytes input;
  Bytes expected;
};

TEST(DecompressLrsTest, DecodesAndStopsAsDescribed) {
  // Distances count back from the end of the output. In the 0x12C case, 300 bytes back from byte
  // 300 reaches bytes 0 and 1, giving values 0 and 1, and 0x12C is 1 × 256 + 0x2C. In "seventeen
  // bytes", distance 1 after one 'q' copies it 17 times, 18 bytes in all.
  const std::vector<DecompressCase> cases = {
      {"fewer than four bytes come back unchanged", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
      {"empty input", {}, {}},
      {"declared length without body", stored(10, {}), {}},
      {"declared length zero ignores the body", stored(0, {0x00, 'a', 'b'}), {}},
      {"a control byte of literals", stored(8, {0x00, '1', '2', '3', '4', '5', '6', '7', '8'}),
       text("12345678")},
      {"a reference overlapping its own output",
       stored(5, {0x40, 0x41, 0x01, 0x02}),
       {0x41, 0x41, 0x41, 0x41, 0x41}},
      {"distance 0 ends the data early", stored(10, {0x20, 'a', 'b', 0x00, 0x00, 'c'}),
       text("ab")},
      {"a reference before any output ends the data", stored(4, {0x80, 0x01, 0x00, 'x'}), {}},
      {"reaching back before the start repeats the first byte",
       stored(5, {0x20, 'a', 'b', 0x05, 0x01}), text("abaaa")},
      {"copying stops at the declared length", stored(3, {0x40, 'z', 0x01, 0x0F}),
       text("zzz")},
      {"literals past the declared length are dropped", stored(2, {0x00, 'a', 'b', 'c'}),
       text("ab")},
      {"a body ending early gives a short result", stored(10, {0x00, 'a', 'b'}), text("ab")},
      {"a reference cut to one byte ends the data", stored(10, {0x40, 'a', 0x01}), text("a")},
      {"a control byte with nothing after it", stored(5, {0x00}), {}},
      {"a huge declared length is bounded by the body",
       stored(0xFFFFFFFF, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), text("abcdefgh")},
      {"the distance's high nibble counts 256 each",
       stored_tokens(302,
                     [](LrsTokenWriter& t) {
                       for (int i = 0; i < 300; ++i) t.literal(static_cast<uint8_t>(i));
                       t.reference(0x12C, 2);
                     }),
       [] {
         Bytes b;
         for (int i = 0; i < 300; ++i) b.push_back(static_cast<uint8_t>(i));
         b.push_back(0);
         b.push_back(1);
         return b;
       }()},
      {"seventeen bytes from one reference",
       stored_tokens(18,
                     [](LrsTokenWriter& t) {
                       t.literal('q');
                       t.reference(1, 17);
                     }),
       Bytes(18, 'q')},
  };
  for (const DecompressCase& c : cases) {
    // Malformed input never fails here: each case expects some output, often shorter than
    // declared.
    EXPECT_EQ(decompress_lrs(c.input), c.expected) << c.name;
  }
}

Bytes random_bytes(size_t n, uint32_t seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
}

TEST(DecompressLrsTest, RoundTripsTheEncoder) {
  Bytes far_repeat = random_bytes(5000, 7, 256);
  // The second half repeats the first at a distance of 5000 bytes.
  far_repeat.insert(far_repeat.end(), far_repeat.begin(), far_repeat.end());
  Bytes long_text;
  for (int i = 0; i < 2000; ++i) {
    // Since 37 and 11 share no factor, the lines repeat with period 407, giving long matches at
    // many distances.
    const std::string line = "surface " + std::to_string(i % 37) + " texture 0x0500" +
                             std::to_string(i % 11) + "\n";
    long_text.insert(long_text.end(), line.begin(), line.end());
  }
  const std::vector<Bytes> inputs = {
      {},
      {0x7F},
      text("ab"),
      text("abcabcabcabcabcabcabcabcabcabcabcabcabc"),
      Bytes(100000, 0),
      random_bytes(50000, 1, 256),
      random_bytes(50000, 2, 4),
      far_repeat,
      long_text,
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes packed = compress_lrs(inputs[i]);
    EXPECT_EQ(decompress_lrs(packed), inputs[i]) << "input " << i;
  }
  // 100000 zeros must pack below 14285 bytes, a seventh of the input.
  EXPECT_LT(compress_lrs(Bytes(100000, 0)).size(), 100000u / 7);
  EXPECT_LT(compress_lrs(long_text).size(), long_text.size() / 2);
}

}  // namespace
}  // namespace mosaicor
