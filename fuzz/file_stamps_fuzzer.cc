// Decodes the input as a bake's stamps file, which a bake reads from the
// output directory it is given: once as it is, and once with its CRC-32 made
// to match, so that mutated records get past the checksum. A file that
// decodes must encode back to its own bytes, since a valid file has exactly
// one form.


#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "bake/file_stamps.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

void check(std::span<const uint8_t> file) {
  auto decoded = FileStamps::decode(file);
  if (!decoded) return;
  const std::vector<uint8_t> again = decoded->encode();
  if (again.size() != file.size() || !std::equal(again.begin(), again.end(), file.begin())) {
    std::fprintf(stderr, "file_stamps: a decoded file encodes to other bytes\n");
    std::abort();
  }
  for (size_t i = 0; i + 16 <= file.size() && i < 64; i += 16) {
    (void)decoded->shard(digest_prefix(file.subspan(i).first<16>()));
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  mosaicor::check(input);
  if (size < 4) return 0;
  std::vector<uint8_t> mended(input.begin(), input.end());
  const uint32_t crc = mosaicor::crc32(std::span(mended).first(size - 4));
  for (size_t i = 0; i < 4; ++i) mended[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  mosaicor::check(mended);
  return 0;
}
