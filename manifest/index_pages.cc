/*
 * Encodes and decodes the paged index. The head lists, per namespace label, the id pages by first
 * file id; each page lists its entries and, on id pages, the closure pages placed per entry.
 * Readers go through RecordReader, one per element, with counts checked against the remaining
 * bytes and pack numbers checked against the pack table read earlier in the same object. Ascending
 * sequences are stored as deltas and read through Ascending. The find methods binary-search,
 * relying on the order the decoders enforce. The encoders write the same field order and deltas
 * and trust callers to supply ascending values.
 */
#include "manifest/index_pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/leb128.h"
#include "common/record_reader.h"
#include "manifest/index_codec.h"

namespace mosaicor {
namespace {

using index_codec::count_of;
using index_codec::header_of;
using index_codec::read_packs;
using index_codec::read_u32_number;
using index_codec::ref_in;
using index_codec::place_in;
using index_codec::refused;
using index_codec::write_packs;
using index_codec::write_place;
using index_codec::write_ref;

// Namespace labels are 1 to this many bytes.
constexpr size_t kMaxLabelSize = 32;
// The least each element takes: a reference, and one-byte counts and
// deltas.
constexpr size_t kMinRefSize = index_codec::kMinRefSize;
// An entry takes at least a one-byte id delta plus the 16-byte digest and a place, which is the
// size of a reference.
constexpr size_t kMinEntrySize = 1 + kMinRefSize;
constexpr size_t kMinListingSize = 1 + kMinRefSize;
// A closure list takes at least a one-byte entry delta, a one-byte page count and one page
// reference.
constexpr size_t kMinClosuresSize = 2 + kMinRefSize;
// A label length byte, at least one label byte, a bound modulus and a page count make 4, plus at
// least one listing.
constexpr size_t kMinNamespaceSize = 4 + kMinListingSize;

// Writing.

void write_label(ByteWriter& out, std::string_view label) { out.leb128(label.size()).text(label); }

// Reading: one reader per element, each failing with the field it was in.

ReadResult<std::string> read_label(ByteCursor& in) {
  RecordReader r(in, nullptr);
  uint64_t length = 0;
  std::span<const uint8_t> bytes;
  r.field("label length", length, read_leb128);
  // Checked before the label bytes are taken, so a huge length fails here and not deeper in the
  // read.
  if (r.ok() && (length == 0 || length > kMaxLabelSize)) {
    r.fail(fmt::format("a namespace label has 1 to {} bytes, not {}", kMaxLabelSize, length));
  }
  r.bytes("label", length, bytes);
  std::string label(bytes.begin(), bytes.end());
  // A label holding a zero byte is refused.
  if (r.ok() && label.find('\0') != std::string::npos) r.fail("a namespace label holds no zero byte");
  return r.finish(std::move(label));
}

// A strictly ascending sequence written as deltas: the first from `base`
// (0), every later one at least 1, the sum within `limit`.
class Ascending {
 public:
  // One Ascending is shared by every element of a list: each next() returns a reader bound to this
  // object. The first delta is the value itself, even 0, and each later delta adds to it: deltas
  // 5, 3, 1 give 5, 8, 9, and a later 0 is refused as a repeat.
  explicit Ascending(uint64_t limit) : limit_(limit) {}

  auto next() {
    return [this](ByteCursor& in) -> ReadResult<uint64_t> {
      const uint64_t start = in.position();
      MOSAICOR_ASSIGN_OR_RETURN(const uint64_t delta, read_leb128(in));
      auto fail = [&](std::string text) {
        // Rewinds to the delta's start so the error names the position of the offending number.
        in.set_position(start);
        return std::unexpected(refused(in, std::move(text)));
      };
      if (started_ && delta == 0) return fail(fmt::format("{} again: values must ascend", value_));
      // Bounds the sum without computing it: with limit 0xFFFFFFFF and value 0xFFFFFFF0, delta
      // 0x20 is refused.
      if (delta > limit_ || (started_ && value_ > limit_ - delta)) {
        return fail(fmt::format("delta {} after {} passes {}", delta, value_, limit_));
      }
      value_ = started_ ? value_ + delta : delta;
      started_ = true;
      return value_;
    };
  }

 private:
  uint64_t limit_;
  uint64_t value_ = 0;
  bool started_ = false;
};

// Entries need at least one element, and ids ascend within 32 bits, so the cast to uint32_t below
// keeps the value.
ReadResult<std::vector<IndexEntry>> read_entries(ByteCursor& in, size_t pack_count) {
  RecordReader r(in, "entries");
  uint64_t count = 0;
  r.field("entry count", count, count_of(kMinEntrySize));
  if (r.ok() && count == 0) r.fail("a page lists at least one entry");
  Ascending ids(UINT32_MAX);
  std::vector<IndexEntry> entries;
  auto read_entry = [&](ByteCursor& c) -> ReadResult<IndexEntry> {
    RecordReader e(c, "entry");
    IndexEntry entry;
    uint64_t id = 0;
    e.field("file id delta", id, ids.next())
        .field("digest", entry.digest, read_byte_array<16>)
        .field("place", entry.place, place_in(pack_count));
    entry.file_id = static_cast<uint32_t>(id);
    return e.finish(entry);
  };
  r.list("entry", count, kMinEntrySize, entries, read_entry);
  return r.finish(std::move(entries));
}

ReadResult<std::vector<PlacedClosures>> read_closures(ByteCursor& in, size_t pack_count, size_t entry_count) {
  RecordReader r(in, "closures");
  uint64_t count = 0;
  r.field("closure list count", count, count_of(kMinClosuresSize));
  // Entry numbers must name entries that exist: with 3 entries, deltas 0 and 2 give entries 0 and
  // 2, and any further delta passes 2 and is refused. With no entries, the limit is 0 instead of
  // wrapping.
  Ascending entries(entry_count == 0 ? 0 : entry_count - 1);
  std::vector<PlacedClosures> lists;
  auto read_list = [&](ByteCursor& c) -> ReadResult<PlacedClosures> {
    RecordReader l(c, "closure list");
    PlacedClosures list;
    uint64_t entry = 0, pages = 0;
    l.field("entry delta", entry, entries.next()).field("page count", pages, count_of(kMinRefSize));
    if (l.ok() && pages == 0) l.fail("a closure list names at least one page");
    l.list("page", pages, kMinRefSize, list.pages, ref_in(pack_count));
    list.entry = static_cast<uint32_t>(entry);
    return l.finish(std::move(list));
  };
  r.list("closure list", count, kMinClosuresSize, lists, read_list);
  return r.finish(std::move(lists));
}

ReadResult<HeadNamespace> read_namespace(ByteCursor& in, size_t pack_count) {
  RecordReader r(in, "namespace");
  HeadNamespace ns;
  uint64_t count = 0;
  r.field("label", ns.label, read_label)
      .field("bound modulus", ns.bound_modulus, read_leb128)
      .field("page count", count, count_of(kMinListingSize));
  // A bound modulus of 0 is refused.
  if (r.ok() && ns.bound_modulus == 0) r.fail("the bound modulus is at least 1");
  if (r.ok() && count == 0) r.fail("a namespace has at least one page");
  Ascending first_ids(UINT32_MAX);
  auto read_listing = [&](ByteCursor& c) -> ReadResult<PageListing> {
    RecordReader l(c, "page");
    PageListing listing;
    uint64_t first = 0;
    l.field("first id delta", first, first_ids.next()).field("page", listing.page, ref_in(pack_count));
    listing.first_id = static_cast<uint32_t>(first);
    return l.finish(listing);
  };
  r.list("page", count, kMinListingSize, ns.pages, read_listing);
  return r.finish(std::move(ns));
}

ReadResult<IndexHead> read_head(ByteCursor& in) {
  RecordReader r(in, "index head");
  IndexHead head;
  uint8_t flags = 0;
  uint64_t count = 0;
  // Index heads carry no flags, so their fourth header byte must be 0.
  r.field("header", flags, index_codec::unflagged_header_of(kIndexHeadMagic));
  r.field("packs", head.packs, read_packs).field("namespace count", count, count_of(kMinNamespaceSize));
  r.list("namespace", count, kMinNamespaceSize, head.namespaces,
         [&](ByteCursor& c) { return read_namespace(c, head.packs.size()); });
  for (size_t i = 1; r.ok() && i < head.namespaces.size(); ++i) {
    // Labels must strictly ascend in byte order; IndexHead::find binary-searches on it.
    if (head.namespaces[i - 1].label >= head.namespaces[i].label) {
      r.fail(fmt::format("namespace \"{}\" follows \"{}\": labels must ascend", head.namespaces[i].label,
                         head.namespaces[i - 1].label));
    }
  }
  return r.finish(std::move(head));
}

ReadResult<IndexPage> read_page(ByteCursor& in) {
  RecordReader r(in, "index page");
  IndexPage page;
  uint8_t kind = 0;
  r.field("header", kind, header_of(kIndexPageMagic));
  // The kind is checked before the cast, so only kId and kClosure reach the branches below.
  if (r.ok() && kind != static_cast<uint8_t>(PageKind::kId) && kind != static_cast<uint8_t>(PageKind::kClosure)) {
    r.fail(fmt::format("unknown page kind {}", kind));
  }
  page.kind = static_cast<PageKind>(kind);
  r.field("label", page.label, read_label);
  // The layout depends on the kind: closure pages carry a model after the label, and id pages
  // carry closures after the entries.
  if (page.kind == PageKind::kClosure) r.field("model", page.model, read_u32_number);
  r.field("packs", page.packs, read_packs);
  r.field("entries", page.entries, [&](ByteCursor& c) { return read_entries(c, page.packs.size()); });
  if (page.kind == PageKind::kId) {
    r.field("closures", page.closures,
            [&](ByteCursor& c) { return read_closures(c, page.packs.size(), page.entries.size()); });
  }
  return r.finish(std::move(page));
}

}  // namespace

// Binary search that relies on entries ascending by file id; the pointer stays valid only while
// `entries` is unchanged.
const IndexEntry* IndexPage::find(uint32_t file_id) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), file_id,
                             [](const IndexEntry& e, uint32_t id) { return e.file_id < id; });
  return it != entries.end() && it->file_id == file_id ? &*it : nullptr;
}

// With first ids 0, 100 and 250, file id 120 makes upper_bound stop at 250, and the step back
// gives the page starting at 100. The page found may still lack the entry; IndexPage::find settles
// that.
const PageListing* IndexHead::find(std::string_view label, uint32_t file_id) const {
  auto ns = std::lower_bound(namespaces.begin(), namespaces.end(), label,
                             [](const HeadNamespace& n, std::string_view l) { return n.label < l; });
  if (ns == namespaces.end() || ns->label != label) return nullptr;
  auto after = std::upper_bound(ns->pages.begin(), ns->pages.end(), file_id,
                                [](uint32_t id, const PageListing& p) { return id < p.first_id; });
  return after == ns->pages.begin() ? nullptr : &*(after - 1);
}

// Fields follow read_head's order. Each first id is written as its distance from the one before,
// the first from 0, matching what Ascending reads.
std::vector<uint8_t> encode_index_head(const IndexHead& head) {
  ByteWriter out;
  index_codec::write_header(out, kIndexHeadMagic, 0);
  write_packs(out, head.packs);
  out.leb128(head.namespaces.size());
  for (const HeadNamespace& ns : head.namespaces) {
    write_label(out, ns.label);
    out.leb128(ns.bound_modulus).leb128(ns.pages.size());
    uint32_t previous = 0;
    for (const PageListing& listing : ns.pages) {
      out.leb128(listing.first_id - previous);
      write_ref(out, listing.page);
      previous = listing.first_id;
    }
  }
  return out.take();
}

std::vector<uint8_t> encode_index_page(const IndexPage& page) {
  ByteWriter out;
  index_codec::write_header(out, kIndexPageMagic, static_cast<uint8_t>(page.kind));
  write_label(out, page.label);
  // A model is written only for closure pages, and closures only for id pages, as read_page
  // expects.
  if (page.kind == PageKind::kClosure) out.leb128(page.model);
  write_packs(out, page.packs);
  out.leb128(page.entries.size());
  uint32_t previous = 0;
  for (const IndexEntry& entry : page.entries) {
    out.leb128(entry.file_id - previous).bytes(entry.digest);
    write_place(out, entry.place);
    previous = entry.file_id;
  }
  if (page.kind == PageKind::kId) {
    out.leb128(page.closures.size());
    // Starting from 0, the first delta is the entry index itself.
    uint32_t previous_entry = 0;
    for (const PlacedClosures& list : page.closures) {
      out.leb128(list.entry - previous_entry).leb128(list.pages.size());
      for (const PageRef& ref : list.pages) write_ref(out, ref);
      previous_entry = list.entry;
    }
  }
  return out.take();
}

std::expected<IndexHead, std::string> decode_index_head(std::span<const uint8_t> bytes) {
  return index_codec::decode_whole<IndexHead>(bytes, "index head", read_head);
}

std::expected<IndexPage, std::string> decode_index_page(std::span<const uint8_t> bytes) {
  return index_codec::decode_whole<IndexPage>(bytes, "index page", read_page);
}

}  // namespace mosaicor
