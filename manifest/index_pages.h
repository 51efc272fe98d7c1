#ifndef MOSAICOR_MANIFEST_INDEX_PAGES_H_
#define MOSAICOR_MANIFEST_INDEX_PAGES_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.h"
#include "manifest/pack_format.h"

namespace mosaicor {

// Catalog version 3: the index of a schema 3 release, read in parts
// (docs/index-format.md). A head, named by manifest.json, names every id
// page; an eor/cell id page names the closure pages of the models its
// landblocks place; every page is an entry of an index pack, fetched by
// range and verified by the digest its parent gives.
inline constexpr uint8_t kCatalogVersionPaged = 3;
inline constexpr std::string_view kIndexHeadMagic = "QMXH";
inline constexpr std::string_view kIndexPageMagic = "QMXP";
// The namespace whose records are grouped by landblock (the top 16 bits of
// the id): its id pages name the closure pages of what a landblock places.
inline constexpr std::string_view kLandblockRecordsLabel = "eor/cell";

// Where a page or a resource lies: a pack of the object's own pack table
// (packs are named by digest, so an object does not change when the
// manifest's pack list does), an offset, and how it is stored. On the wire
// a stored length of 0 says raw (stored bytes = the bytes, `size` long).
struct PackPlace {
  uint32_t pack = 0;  // an index into the pack table of the object that says it
  uint64_t offset = 0;
  uint64_t stored_length = 0;
  uint64_t size = 0;
  PackCodec codec = PackCodec::kRaw;

  bool operator==(const PackPlace&) const = default;
};

// A page as its parent names it.
struct PageRef {
  DigestPrefix digest{};
  PackPlace place;

  bool operator==(const PageRef&) const = default;
};

// One resource as a page lists it.
struct IndexEntry {
  uint32_t file_id = 0;
  DigestPrefix digest{};
  PackPlace place;

  bool operator==(const IndexEntry&) const = default;
};

// The closure pages of what one entry of an eor/cell id page places (the
// landblock's info record): the models' visual closures.
struct PlacedClosures {
  uint32_t entry = 0;  // an index into the page's entries
  std::vector<PageRef> pages;

  bool operator==(const PlacedClosures&) const = default;
};

enum class PageKind : uint8_t { kId = 1, kClosure = 2 };

// An id page (a namespace's entries in an id range, and the closures its
// entries place) or a closure page (the entries of one model's visual
// closure).
struct IndexPage {
  PageKind kind = PageKind::kId;
  std::string label;
  uint32_t model = 0;                     // closure pages only
  std::vector<DigestPrefix> packs;        // the pack table
  std::vector<IndexEntry> entries;        // ascending by file id, at least one
  std::vector<PlacedClosures> closures;   // id pages only, ascending by entry

  // The entry with `file_id`, or null.
  const IndexEntry* find(uint32_t file_id) const;
  bool operator==(const IndexPage&) const = default;
};

// One id page as the head lists it.
struct PageListing {
  uint32_t first_id = 0;
  PageRef page;

  bool operator==(const PageListing&) const = default;
};

struct HeadNamespace {
  std::string label;
  // The bake's: a page bound falls where a group's hash is 0 modulo this;
  // kept so that a re-bake cuts where the last one did. Readers ignore it.
  uint64_t bound_modulus = 1;
  std::vector<PageListing> pages;  // ascending by first id, at least one

  bool operator==(const HeadNamespace&) const = default;
};

// The head: the index packs and every id page.
struct IndexHead {
  std::vector<DigestPrefix> packs;
  std::vector<HeadNamespace> namespaces;  // ascending by label bytes

  // The page that would hold (`label`, `file_id`): the last whose first id
  // is at most `file_id`; null when the namespace is not listed or every
  // page starts after it.
  const PageListing* find(std::string_view label, uint32_t file_id) const;
  bool operator==(const IndexHead&) const = default;
};

std::vector<uint8_t> encode_index_head(const IndexHead& head);
std::vector<uint8_t> encode_index_page(const IndexPage& page);

// Encoding needs what decoding checks: ascending ids and first ids, pack
// numbers within the table, raw places whose stored length is their size
// and zstd places of at least one stored byte.
//
// Decode a whole head or page. Refused, with the reason and the field: a
// wrong magic or version, an unknown kind or flag, nonzero reserved bytes,
// a count the remaining bytes cannot back, a label that is no namespace
// label, ids or first ids that do not ascend or pass 0xFFFFFFFF, a pack
// number outside the pack table, a size or stored length beyond the entry
// caps, an offset inside a pack's header, closures of an entry that is not
// there, an empty page or namespace, bytes left over.
std::expected<IndexHead, std::string> decode_index_head(std::span<const uint8_t> bytes);
std::expected<IndexPage, std::string> decode_index_page(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_INDEX_PAGES_H_
