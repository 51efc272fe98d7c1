#ifndef MOSAICOR_CLIENT_CATALOG_READER_H_
#define MOSAICOR_CLIENT_CATALOG_READER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/catalog.h"
#include "client/client_error.h"
#include "client/transport.h"

namespace mosaicor {

// A namespace catalog as read back by a client. The namespace is not part of
// the file; the caller knows which one it fetched.
struct CatalogContents {
  // Ascending by file id, as the delta coding stores them.
  std::vector<CatalogEntry> entries;

  // The entry with `file_id`, or null. With repeated ids, the first.
  const CatalogEntry* find(uint32_t file_id) const;
};

// Decodes a whole catalog file. Refused, with a message saying why: a file
// shorter than header, CRC and trailer; a wrong magic, trailer or version; a
// CRC that does not match the body; flags this reader does not know (the
// full-digest layout included); an entry count the bytes cannot back; an
// entry that is cut short, overflows the file id or size; and bytes left
// over after the last entry.
ClientResult<CatalogContents> decode_catalog(std::span<const uint8_t> file);

// Reads and decodes the catalog at `path`; the error names the path.
ClientResult<CatalogContents> read_catalog_file(const std::string& path);

// Fetches and decodes the catalog at `relative` in a published tree, one no
// larger than `max_bytes`; the error names its location.
ClientResult<CatalogContents> fetch_catalog(Transport& transport, std::string_view relative,
                                            uint64_t max_bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_CATALOG_READER_H_
