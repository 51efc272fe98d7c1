#include <cstdio>

#include <fmt/format.h>

#include "client/catalog_reader.h"
#include "manifest/digest.h"
#include "inspect/commands.h"

namespace mosaicor {

int run_catalog_list(const std::string& path) {
  auto catalog = read_catalog_file(path);
  if (!catalog) {
    fmt::print(stderr, "Error: {}\n", catalog.error().message());
    return 1;
  }
  for (const CatalogEntry& entry : catalog->entries) {
    fmt::print("0x{:08X} {} {}\n", entry.file_id, hex_encode_16(entry.digest), entry.size);
  }
  return 0;
}

}  // namespace mosaicor
