/*
 * Prints the entries of a catalog file, one line each, choosing a decoder by the file's leading
 * bytes. run_catalog_list reads the whole file once to sniff it. An index head magic, an index
 * delta magic, or the catalog magic with the packed version byte goes to its own lister. Anything
 * else, including a file that could not be read, falls through to read_catalog_file, whose error
 * message is printed. Every path prints the failure to stderr and returns 1, or returns 0 after
 * listing.
 */
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "client/catalog_reader.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "inspect/commands.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/index_delta.h"
#include "manifest/index_pages.h"

namespace mosaicor {
namespace {

int fail(std::string_view path, std::string_view error) {
  fmt::print(stderr, "Error: {}: {}\n", quoted_form(path), error);
  return 1;
}

// place.pack indexes the pack list that the same decoded listing carries, and the pack is printed
// as its 16-byte hex.
std::string place_text(const std::vector<DigestPrefix>& packs, const PackPlace& place) {
  return fmt::format("pack {} offset {} stored {} size {}", hex_encode_16(packs[place.pack]), place.offset,
                     place.stored_length, place.size);
}

// Schema 3, catalog version 2: one line per entry, with where it lies.
int list_packed_catalog(std::string_view path, std::span<const uint8_t> bytes) {
  auto catalog = decode_packed_catalog(bytes);
  if (!catalog) return fail(path, catalog.error());
  for (const PackedCatalogEntry& e : catalog->entries) {
    fmt::print("0x{:08X} {} {} pack {} offset {} stored {} {}\n", e.file_id, hex_encode_16(e.digest), e.size, e.pack,
               e.offset, e.stored_length, codec_name(e.codec));
  }
  return 0;
}

// Catalog version 3's head: one line per id page.
int list_index_head(std::string_view path, std::span<const uint8_t> bytes) {
  auto head = decode_index_head(bytes);
  if (!head) return fail(path, head.error());
  for (const HeadNamespace& ns : head->namespaces) {
    for (const PageListing& listing : ns.pages) {
      fmt::print("{} 0x{:08X} page {} {}\n", ns.label, listing.first_id, hex_encode_16(listing.page.digest),
                 place_text(head->packs, listing.page.place));
    }
  }
  return 0;
}

// Catalog version 3's delta: the head's patch, then one line per page patch.
int list_index_delta(std::string_view path, std::span<const uint8_t> bytes) {
  auto delta = decode_index_delta(bytes);
  if (!delta) return fail(path, delta.error());
  fmt::print("head {} -> {} ({} bytes, {} operations)\n", hex_encode_16(delta->head.source),
             hex_encode_16(delta->head.target), delta->head.target_size, delta->head.ops.size());
  for (const PagePatchRef& page : delta->pages) {
    fmt::print("page {} patch {} {}\n", hex_encode_16(page.source), hex_encode_16(page.patch.digest),
               place_text(delta->packs, page.patch.place));
  }
  return 0;
}

}  // namespace

int run_catalog_list(const std::string& path) {
  // Schema 3's listings by their magic; anything else is read as a schema 2
  // catalog, which says what is wrong with it.
  if (auto file = read_whole_file(path)) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()), file->size());
    const std::string_view text(*file);
    if (text.starts_with(kIndexHeadMagic)) return list_index_head(path, bytes);
    if (text.starts_with(kIndexDeltaMagic)) return list_index_delta(path, bytes);
    // Requiring more than four bytes keeps bytes[4] inside the file before the version byte there
    // is read.
    if (text.size() > 4 && text.starts_with(kCatalogMagic) && bytes[4] == kCatalogVersionPacked) {
      return list_packed_catalog(path, bytes);
    }
  }
  // This second read also serves files the sniffing could not open, so the reader's own error
  // message reports what is wrong.
  auto catalog = read_catalog_file(path);
  if (!catalog) {
    fmt::print(stderr, "Error: {}\n", catalog.error().message());
    return 1;
  }
  for (const CatalogEntry& entry : catalog->entries) {
    // Schema 2 entries carry no placement, so only id, digest and size are printed.
    fmt::print("0x{:08X} {} {}\n", entry.file_id, hex_encode_16(entry.digest), entry.size);
  }
  return 0;
}

}  // namespace mosaicor
