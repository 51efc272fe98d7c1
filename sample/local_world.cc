/*
 * Builds every string-table record of the local container from its own random stream.
 * make_local_world numbers the tables upward from a fixed first DID. Each table holds a skewed
 * count of entries, and each entry is a random 32-bit key, a character count and made-up words
 * widened to two bytes per character.
 */
#include "sample/local_world.h"

#include <array>
#include <string>
#include <string_view>

#include "common/byte_writer.h"

namespace mosaicor {

namespace {

constexpr uint64_t kLocalStream = 3;
constexpr uint32_t kFirstStringTable = 0x31000001;
constexpr uint32_t kEnglish = 1;
constexpr double kCompressedTableShare = 0.4;

constexpr std::array<std::string_view, 24> kSyllables = {
    "ka", "lo",  "mir", "ven", "tha", "dor", "el", "qui", "ash", "ren",  "sil", "mar",
    "un", "bel", "tor", "ia",  "gru", "fen", "os", "wy",  "nal", "ceth", "ar",  "im",
};

Bytes make_string_table(uint32_t id, const SampleScale& scale, SampleRng& rng) {
  // The count starts at 4 and averages string_entries_mean, capped at six times it; at small scale
  // the mean is 60, so no table exceeds 360 entries.
  const uint32_t entries = rng.skewed(4, scale.string_entries_mean, scale.string_entries_mean * 6);
  ByteWriter out;
  out.u32(id).u32(kEnglish).u32(entries);
  for (uint32_t i = 0; i < entries; ++i) {
    const std::string text = made_up_words(rng, rng.skewed(1, 5, 40));
    // The u16 count is both the character and the code-unit count, since every syllable is ASCII.
    out.u32(rng.u32()).u16(static_cast<uint16_t>(text.size()));
    // UTF-16LE; the words are ASCII.
    for (char c : text) out.u16(static_cast<uint8_t>(c));
  }
  return out.take();
}

}  // namespace

std::string made_up_words(SampleRng& rng, uint32_t words) {
  std::string text;
  for (uint32_t w = 0; w < words; ++w) {
    if (w > 0) text += ' ';
    for (uint32_t s = rng.between(1, 3); s > 0; --s) {
      text += kSyllables[rng.below(kSyllables.size())];
    }
  }
  // Every syllable begins with a lowercase ASCII letter, so shifting from 'a' to 'A' capitalises
  // the first word.
  if (!text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
  text += '.';
  return text;
}

ContainerFiles make_local_world(const SampleScale& scale, uint64_t seed) {
  SampleRng rng(seed, kLocalStream);
  ContainerFiles files;
  for (uint32_t i = 0; i < scale.string_tables; ++i) {
    const uint32_t id = kFirstStringTable + i;
    // About 4 tables in 10 are marked to be stored compressed.
    files.add(id, make_string_table(id, scale, rng), rng.chance(kCompressedTableShare));
  }
  return files;
}

}  // namespace mosaicor
