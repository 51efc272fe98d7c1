#ifndef MOSAICOR_MANIFEST_INDEX_CODEC_H_
#define MOSAICOR_MANIFEST_INDEX_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/read_error.h"
#include "manifest/index_pages.h"
#include "manifest/pack_format.h"

namespace mosaicor::index_codec {

// What the objects of catalog version 3 share: the header, counts checked
// against the bytes left, and the decoding of a whole object.
//
// Header, 8 bytes: magic (4), version 1 (u8), a byte the object defines
// (a page's kind, else flags), 0 (u16).
inline constexpr uint8_t kVersion = 1;
// The most bytes an index object may have: a page is a pack entry, and a
// head or delta is far smaller than one.
inline constexpr uint64_t kMaxObjectSize = kMaxPackEntrySize;

void write_header(ByteWriter& out, std::string_view magic, uint8_t fourth);

// Reads the header of an object whose magic is `magic`; gives its fourth
// byte. Refused: another magic, another version, nonzero reserved bytes.
std::function<ReadResult<uint8_t>(ByteCursor&)> header_of(std::string_view magic);
// The same for an object whose fourth byte is flags, none known: refused
// unless they are 0.
std::function<ReadResult<uint8_t>(ByteCursor&)> unflagged_header_of(std::string_view magic);

// A LEB128 count of elements of at least `min_size` bytes each, refused
// when the bytes left cannot hold that many: checked before anything is
// reserved.
std::function<ReadResult<uint64_t>(ByteCursor&)> count_of(size_t min_size);

// The least a place takes (four one-byte numbers), and a page reference.
inline constexpr size_t kMinPlaceSize = 4;
inline constexpr size_t kMinRefSize = 16 + kMinPlaceSize;

void write_place(ByteWriter& out, const PackPlace& place);
void write_ref(ByteWriter& out, const PageRef& ref);
void write_packs(ByteWriter& out, const std::vector<DigestPrefix>& packs);

// A LEB128 number that must fit in 32 bits.
ReadResult<uint32_t> read_u32_number(ByteCursor& in);
// A pack table: a count and that many 16-byte names.
ReadResult<std::vector<DigestPrefix>> read_packs(ByteCursor& in);
// A place in one of `pack_count` packs, within a pack entry's caps and
// past the pack's header; a page reference, its digest and place.
std::function<ReadResult<PackPlace>(ByteCursor&)> place_in(size_t pack_count);
std::function<ReadResult<PageRef>(ByteCursor&)> ref_in(size_t pack_count);

// A failure raised by a decoder at the cursor's position.
ReadError refused(const ByteCursor& in, std::string text);

// Runs `read` over all of `bytes`, which must be no larger than
// kMaxObjectSize and leave nothing over; the error names `what`.
template <typename T, typename ReadFn>
std::expected<T, std::string> decode_whole(std::span<const uint8_t> bytes, std::string_view what, ReadFn&& read);

std::string too_large(std::string_view what, size_t size);
std::string left_over(std::string_view what, uint64_t remaining);

template <typename T, typename ReadFn>
std::expected<T, std::string> decode_whole(std::span<const uint8_t> bytes, std::string_view what, ReadFn&& read) {
  if (bytes.size() > kMaxObjectSize) return std::unexpected(too_large(what, bytes.size()));
  ByteCursor in(bytes);
  ReadResult<T> value = read(in);
  if (!value) return std::unexpected(std::string(what) + ": " + value.error().to_string());
  if (in.remaining() != 0) return std::unexpected(left_over(what, in.remaining()));
  return std::move(*value);
}

}  // namespace mosaicor::index_codec

#endif  // MOSAICOR_MANIFEST_INDEX_CODEC_H_
