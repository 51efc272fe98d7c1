#ifndef MOSAICOR_CLIENT_READ_LIMITS_H_
#define MOSAICOR_CLIENT_READ_LIMITS_H_

#include <algorithm>
#include <cstdint>

#include "manifest/catalog.h"

namespace mosaicor {

// The most bytes a reader takes for each document that is not a release's
// own content. Each is checked before the bytes are kept, so a huge or
// endless file ends in an error rather than in exhausted memory.

// manifest.json: room for some 300,000 schema 1 shard entries; a schema 2
// manifest is a few kilobytes.
inline constexpr uint64_t kManifestMaxBytes = uint64_t{64} << 20;

// A namespace catalog as the format bounds it: at most 2^32 entries (file
// ids are 32-bit) of at most 32 bytes each, with header, CRC and trailer.
inline constexpr uint64_t kCatalogFormatMaxBytes = kCatalogHeaderSize + (uint64_t{32} << 32) + 8;

// The practical cap on a catalog unless a flag raises it: some eight million
// entries, well beyond any namespace published.
inline constexpr uint64_t kCatalogDefaultMaxBytes = uint64_t{256} << 20;

// The cap for a catalog given a practical cap chosen on the command line.
inline constexpr uint64_t catalog_max_bytes(uint64_t practical) {
  return std::min(practical, kCatalogFormatMaxBytes);
}

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_READ_LIMITS_H_
