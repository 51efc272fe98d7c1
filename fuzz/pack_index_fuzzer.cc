// Decodes the input as a pack, as a checker or a re-bake reads one: once as
// it is, and once with the footer's CRC-32 made to match the index, so that
// mutated indexes get past the checksum. Every entry a decoded index lists
// is then unpacked; none may be read outside the file or yield bytes other
// than its size and digest. The streaming readers must agree with the whole
// one: each entry fed to an EntryUnpacker in small pieces, and the entry
// area streamed through a PackEntryStream, give the same verdicts and bytes,
// handed on in pieces no larger than the bound.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/crc32.h"
#include "manifest/entry_unpacker.h"
#include "manifest/pack_format.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "pack_index: %s\n", what);
  std::abort();
}

// A sink that keeps what it is given, refusing pieces over the bound.
UnpackSink keep_into(std::vector<uint8_t>& out) {
  return [&out](std::span<const uint8_t> piece) {
    if (piece.size() > kUnpackPieceSize) fail("a piece larger than the bound was handed on");
    out.insert(out.end(), piece.begin(), piece.end());
    return std::expected<void, std::string>();
  };
}

void decode(std::span<const uint8_t> file) {
  auto index = decode_pack(file);
  if (!index) return;
  // Piece sizes from 1 up, chosen by the input, so cuts fall anywhere.
  const size_t piece = 1 + file.size() % 97;
  std::vector<bool> sound;
  for (const PackEntry& entry : *index) {
    if (entry.end() > file.size()) fail("an entry lies beyond the file");
    const auto stored = file.subspan(entry.offset, entry.stored_length);
    auto bytes = unpack_entry(entry, stored);
    if (bytes && bytes->size() != entry.size) fail("an entry unpacked to another size");
    std::vector<uint8_t> streamed;
    EntryUnpacker unpacker(entry, keep_into(streamed));
    std::expected<void, std::string> verdict;
    for (size_t at = 0; verdict && at < stored.size(); at += piece) {
      verdict = unpacker.feed(stored.subspan(at, std::min(piece, stored.size() - at)));
    }
    if (verdict) verdict = unpacker.finish();
    if (verdict.has_value() != bytes.has_value()) fail("the unpacker and unpack_entry disagree");
    if (bytes && streamed != *bytes) fail("the unpacker gave other bytes");
    sound.push_back(bytes.has_value());
  }
  // Entries are judged once each, in index order.
  size_t verdicts = 0;
  PackEntryStream stream(*index, [&](const PackEntry& entry, std::expected<void, std::string> v) {
    if (verdicts >= index->size() || !(entry == (*index)[verdicts])) {
      fail("an entry was judged out of order");
    }
    if (v.has_value() != sound[verdicts++]) fail("the entry stream and unpack_entry disagree");
  });
  const uint64_t area = index->empty() ? kPackHeaderSize : index->back().end();
  for (size_t at = 0; at < area; at += piece) {
    stream.feed(file.subspan(at, std::min<uint64_t>(piece, area - at)));
  }
  if (verdicts != index->size()) fail("the entry stream left entries unjudged");
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  decode(input);
  if (size < kPackFooterSize) return 0;
  // The CRC covers the index and the footer's first 12 bytes; the index
  // starts where the footer says, when that lies inside the file.
  std::vector<uint8_t> fixed(input.begin(), input.end());
  const size_t footer = size - kPackFooterSize;
  uint64_t index_offset = 0;
  for (int i = 0; i < 8; ++i) index_offset |= uint64_t{fixed[footer + i]} << (8 * i);
  if (index_offset > footer) return 0;
  const uint32_t crc = crc32(std::span<const uint8_t>(fixed).subspan(index_offset, footer + 12 - index_offset));
  for (int i = 0; i < 4; ++i) fixed[footer + 12 + i] = static_cast<uint8_t>(crc >> (8 * i));
  decode(fixed);
  return 0;
}
