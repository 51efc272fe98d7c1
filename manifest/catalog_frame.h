#ifndef MOSAICOR_MANIFEST_CATALOG_FRAME_H_
#define MOSAICOR_MANIFEST_CATALOG_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace mosaicor {

// What every catalog version shares, little-endian:
//   "QMNS", version (u8), flags (u8), 0 (u16), entry count (u32),
//   a word the version defines (u32), the entries,
//   CRC-32 of everything above (u32), "SNMQ".
struct CatalogFrame {
  uint8_t version = 0;
  uint32_t entry_count = 0;
  uint32_t header_word = 0;  // version 1: 0; version 2: the pack count
  std::span<const uint8_t> entries;
};

// The frame of a whole catalog file of `version`, whose entries take at
// least `min_entry_size` bytes each. Refused, with the reason, in this
// order: a file too short for header and tail, a wrong magic or trailer, a
// version other than `version`, a CRC that does not match, any flag set,
// an entry count the bytes cannot back.
std::expected<CatalogFrame, std::string> read_catalog_frame(std::span<const uint8_t> file,
                                                            uint8_t version,
                                                            size_t min_entry_size);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_CATALOG_FRAME_H_
