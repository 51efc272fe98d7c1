// Decodes the input as a namespace catalog, as a client reads what a CDN
// serves: once as it is, and once with its stored CRC-32 made to match the
// body, so that mutated entries get past the checksum. A catalog that
// decodes must re-encode to one that decodes to the same entries; and when
// the input was written the way the encoder writes (shortest LEB128 forms,
// zero reserved fields), to the input's own bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/byte_cursor.h"
#include "manifest/catalog.h"
#include "client/catalog_reader.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

using Bytes = std::vector<uint8_t>;

// Where the header keeps its reserved fields, and how much follows the
// body: the CRC-32 and the trailer.
constexpr size_t kReserved0At = 6;
constexpr size_t kReserved1At = 12;
constexpr size_t kTailSize = 8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "catalog_reader: %s\n", what);
  std::abort();
}

// The catalog's file, as the encoder writes it to a file descriptor.
Bytes encoded(const NamespaceCatalog& catalog) {
  static const int fd = memfd_create("catalog", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) fail("no memory file");
  if (!catalog.write_to(fd)) fail("the encoder could not write");
  const off_t size = lseek(fd, 0, SEEK_CUR);
  Bytes file(static_cast<size_t>(size));
  if (pread(fd, file.data(), file.size(), 0) != size) fail("the encoded catalog cannot be read back");
  return file;
}

bool reserved_fields_are_zero(std::span<const uint8_t> file) {
  return ByteCursor::load<uint16_t>(file.data() + kReserved0At) == 0 &&
         ByteCursor::load<uint32_t>(file.data() + kReserved1At) == 0;
}

void check(std::span<const uint8_t> file) {
  auto decoded = decode_catalog(file);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  // A catalog that decodes has no flags set.
  const Bytes again = encoded(NamespaceCatalog::create("fuzz", 0, decoded->entries));
  auto redecoded = decode_catalog(again);
  if (!redecoded) fail("the re-encoded catalog does not decode");
  if (redecoded->entries != decoded->entries) {
    fail("the re-encoded catalog decodes differently");
  }
  // The shortest forms can only make the file shorter; of the same length,
  // every LEB128 was already in its shortest form.
  if (again.size() > file.size()) fail("the re-encoded catalog is longer than its input");
  if (again.size() == file.size() && reserved_fields_are_zero(file) &&
      !std::equal(again.begin(), again.end(), file.begin())) {
    fail("the re-encoded catalog differs from its input");
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::span<const uint8_t> input(data, size);
  check(input);
  if (size < kCatalogHeaderSize + kTailSize) return 0;
  Bytes mended(input.begin(), input.end());
  const uint32_t crc = crc32(std::span(mended).first(size - kTailSize));
  for (size_t i = 0; i < 4; ++i) mended[size - kTailSize + i] = static_cast<uint8_t>(crc >> (8 * i));
  if (mended != Bytes(input.begin(), input.end())) check(mended);
  return 0;
}
