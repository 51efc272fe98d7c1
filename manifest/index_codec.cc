#include "manifest/index_codec.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/leb128.h"
#include "common/record_reader.h"

namespace mosaicor::index_codec {

void write_header(ByteWriter& out, std::string_view magic, uint8_t fourth) {
  out.text(magic).u8(kVersion).u8(fourth).u16(0);
}

ReadError refused(const ByteCursor& in, std::string text) {
  return ReadError::message(std::move(text), in.position());
}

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
    if (count > in.remaining() / min_size) {
      in.set_position(start);
      return std::unexpected(refused(in, fmt::format("{} elements of at least {} bytes each do not fit the {} bytes left",
                                                     count, min_size, in.remaining())));
    }
    return count;
  };
}

std::string too_large(std::string_view what, size_t size) {
  return fmt::format("{}: {} bytes, more than the {} an index object may have", what, size, kMaxObjectSize);
}

std::string left_over(std::string_view what, uint64_t remaining) {
  return fmt::format("{}: {} bytes follow its end", what, remaining);
}

}  // namespace mosaicor::index_codec
