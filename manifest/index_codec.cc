/*
 * Pieces from which index objects are written and read: the four-byte header, pack tables, page
 * references and their pack places. Readers are functions over a ByteCursor that RecordReader
 * chains through field() and list(). Several refusals first rewind the cursor, so the error's
 * position is where the value began. In the place encoding both sides share, a stored length of 0
 * marks a raw entry.
 */
#include "manifest/index_codec.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/leb128.h"
#include "common/record_reader.h"

namespace mosaicor::index_codec {

// The fourth byte is the caller's, a kind or flags as the readers name it. The two reserved bytes
// are zero, which header_of checks.
void write_header(ByteWriter& out, std::string_view magic, uint8_t fourth) {
  out.text(magic).u8(kVersion).u8(fourth).u16(0);
}

ReadError refused(const ByteCursor& in, std::string text) {
  return ReadError::message(std::move(text), in.position());
}

// The returned function keeps magic as a string_view, so the text must outlive it. Each check runs
// only while r.ok(), so the first failure is the one reported; on success the fourth byte is
// returned.
std::function<ReadResult<uint8_t>(ByteCursor&)> header_of(std::string_view magic) {
  return [magic](ByteCursor& in) -> ReadResult<uint8_t> {
    RecordReader r(in, nullptr);
    std::array<uint8_t, 4> found{};
    uint8_t version = 0, fourth = 0;
    uint16_t reserved = 0;
    r.field("magic", found, read_byte_array<4>);
    if (r.ok() && !std::equal(found.begin(), found.end(), magic.begin(), magic.end())) {
      r.fail(fmt::format("it begins with {:02x} instead of \"{}\"", fmt::join(found, " "), magic));
    }
    r.field("version", version);
    if (r.ok() && version != kVersion) {
      r.fail(fmt::format("unsupported index format version {}; this reader knows version {}", version, kVersion));
    }
    r.field("kind or flags", fourth).field("reserved", reserved);
    if (r.ok() && reserved != 0) r.fail(fmt::format("reserved bytes 0x{:04x} are not zero", reserved));
    return r.finish(fourth);
  };
}

// Rewinds to the header's start, so a flags error points at the header rather than past it.
std::function<ReadResult<uint8_t>(ByteCursor&)> unflagged_header_of(std::string_view magic) {
  return [read = header_of(magic)](ByteCursor& in) -> ReadResult<uint8_t> {
    const uint64_t start = in.position();
    MOSAICOR_ASSIGN_OR_RETURN(const uint8_t flags, read(in));
    if (flags != 0) {
      in.set_position(start);
      return std::unexpected(refused(in, fmt::format("unknown flags 0x{:02x}", flags)));
    }
    return flags;
  };
}

std::function<ReadResult<uint64_t>(ByteCursor&)> count_of(size_t min_size) {
  return [min_size](ByteCursor& in) -> ReadResult<uint64_t> {
    const uint64_t start = in.position();
    MOSAICOR_ASSIGN_OR_RETURN(const uint64_t count, read_leb128(in));
    // Measured after the count itself, and dividing cannot overflow. For example, 100 bytes left
    // at 16 each hold 6, so a count of 10 is refused before any list is allocated.
    if (count > in.remaining() / min_size) {
      in.set_position(start);
      return std::unexpected(refused(in, fmt::format("{} elements of at least {} bytes each do not fit the {} bytes left",
                                                     count, min_size, in.remaining())));
    }
    return count;
  };
}

// A raw place writes 0 as its stored length, since that length equals the size. A raw 500-byte
// entry writes 0 then 500, and place_in reads it back as raw with stored length 500.
void write_place(ByteWriter& out, const PackPlace& place) {
  out.leb128(place.pack)
      .leb128(place.offset)
      .leb128(place.codec == PackCodec::kRaw ? 0 : place.stored_length)
      .leb128(place.size);
}

void write_ref(ByteWriter& out, const PageRef& ref) {
  out.bytes(ref.digest);
  write_place(out, ref.place);
}

void write_packs(ByteWriter& out, const std::vector<DigestPrefix>& packs) {
  out.leb128(packs.size());
  for (const DigestPrefix& pack : packs) out.bytes(pack);
}

// Rewinds on refusal so the error's position is the number's first byte.
ReadResult<uint32_t> read_u32_number(ByteCursor& in) {
  const uint64_t start = in.position();
  MOSAICOR_ASSIGN_OR_RETURN(const uint64_t value, read_leb128(in));
  if (value > UINT32_MAX) {
    in.set_position(start);
    return std::unexpected(refused(in, fmt::format("{} does not fit in 32 bits", value)));
  }
  return static_cast<uint32_t>(value);
}

ReadResult<std::vector<DigestPrefix>> read_packs(ByteCursor& in) {
  RecordReader r(in, "pack table");
  uint64_t count = 0;
  std::vector<DigestPrefix> packs;
  // count_of(16) refuses a pack count the remaining bytes cannot hold before any pack digest is
  // read.
  r.field("pack count", count, count_of(16)).list("pack", count, 16, packs, read_byte_array<16>);
  return r.finish(std::move(packs));
}

std::function<ReadResult<PackPlace>(ByteCursor&)> place_in(size_t pack_count) {
  return [pack_count](ByteCursor& in) -> ReadResult<PackPlace> {
    RecordReader r(in, "place");
    PackPlace place;
    uint64_t stored = 0;
    r.field("pack", place.pack, read_u32_number)
        .field("offset", place.offset, read_leb128)
        .field("stored length", stored, read_leb128)
        .field("size", place.size, read_leb128);
    if (r.ok() && place.pack >= pack_count) {
      r.fail(fmt::format("pack {} is not in the pack table of {}", place.pack, pack_count));
    }
    // Decodes write_place's convention: 0 means raw, and a raw entry's stored length is its size.
    place.codec = stored == 0 ? PackCodec::kRaw : PackCodec::kZstd;
    place.stored_length = stored == 0 ? place.size : stored;
    if (r.ok()) {
      if (auto claims = check_entry_claims(place.size, place.stored_length); !claims) r.fail(claims.error());
    }
    // An entry cannot start inside the pack's header bytes.
    if (r.ok() && place.offset < kPackHeaderSize) {
      r.fail(fmt::format("offset {} lies in the pack's header", place.offset));
    }
    // Checked so that offset + stored_length, the entry's end, cannot wrap.
    if (r.ok() && place.offset > UINT64_MAX - place.stored_length) {
      r.fail(fmt::format("offset {} and stored length {} pass 2^64", place.offset, place.stored_length));
    }
    return r.finish(place);
  };
}

std::function<ReadResult<PageRef>(ByteCursor&)> ref_in(size_t pack_count) {
  return [pack_count](ByteCursor& in) -> ReadResult<PageRef> {
    RecordReader r(in, "page reference");
    PageRef ref;
    // Digest, then place: the order write_ref writes.
    r.field("digest", ref.digest, read_byte_array<16>).field("place", ref.place, place_in(pack_count));
    return r.finish(ref);
  };
}

std::string too_large(std::string_view what, size_t size) {
  return fmt::format("{}: {} bytes, more than the {} an index object may have", what, size, kMaxObjectSize);
}

std::string left_over(std::string_view what, uint64_t remaining) {
  return fmt::format("{}: {} bytes follow its end", what, remaining);
}

}  // namespace mosaicor::index_codec
