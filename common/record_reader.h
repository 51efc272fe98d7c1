#ifndef MOSAICOR_COMMON_RECORD_READER_H_
#define MOSAICOR_COMMON_RECORD_READER_H_

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/byte_cursor.h"
#include "common/expected_macros.h"

namespace mosaicor {

// Reads one record field by field, in layout order. Each field is named once;
// a failure inside it gets the frame "While parsing field '<name>' in
// <Record>" appended to whatever frames the nested reader already added.
// After the first failure every further call is a no-op, and `finish` puts
// the cursor back to where the record began and returns the error.
//
//   RecordReader r(in, "Stab");
//   Stab s;
//   r.field("id", s.id);
//   r.field("frame", s.frame, read_frame);
//   return r.finish(std::move(s));
//
// A reader constructed with a null record name adds no frames of its own
// (decoders whose own fields carry no context); nested records still add
// theirs.
class RecordReader {
 public:
  RecordReader(ByteCursor& in, const char* record)
      : in_(in), record_(record), start_(in.position()) {}

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool ok() const { return !error_.has_value(); }

  // A little-endian primitive.
  template <Primitive T>
  RecordReader& field(const char* name, T& out) {
    if (ok()) absorb(name, in_.read<T>(), out);
    return *this;
  }

  // A primitive kept as an optional value; absent when not read.
  template <Primitive T>
  RecordReader& field(const char* name, std::optional<T>& out) {
    T value{};
    field(name, value);
    if (ok()) out = value;
    return *this;
  }

  // A nested record, read by `read` (ByteCursor& -> ReadResult<T>).
  template <typename T, typename ReadFn>
    requires std::is_invocable_v<ReadFn, ByteCursor&>
  RecordReader& field(const char* name, T& out, ReadFn&& read) {
    if (ok()) absorb(name, std::forward<ReadFn>(read)(in_), out);
    return *this;
  }

  // `length` raw bytes. `eod_text` replaces the end-of-data text when the
  // data is shorter.
  // The same as a view into the input, without a copy.
  RecordReader& bytes(const char* name, uint64_t length, std::span<const uint8_t>& out,
                      const char* eod_text = nullptr);
  RecordReader& bytes(const char* name, uint64_t length, std::vector<uint8_t>& out,
                      const char* eod_text = nullptr);

  // `count` elements, each read by `read_element` and handed to `sink`. The
  // loop ends at the first failure, so a count far beyond the data costs no
  // more than the data itself.
  template <typename ReadFn, typename Sink>
  RecordReader& repeat(const char* name, uint64_t count, ReadFn&& read_element, Sink&& sink) {
    for (uint64_t i = 0; i < count && ok(); ++i) {
      auto element = read_element(in_);
      if (!element) {
        fail_field(name, std::move(element.error()));
      } else {
        sink(std::move(*element));
      }
    }
    return *this;
  }

  // A counted list. Storage is reserved only for as many elements as the
  // remaining bytes can hold at `min_element_size` bytes each.
  template <typename T, typename ReadFn>
  RecordReader& list(const char* name, uint64_t count, size_t min_element_size,
                     std::vector<T>& out, ReadFn&& read_element) {
    if (!ok()) return *this;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, fitting(min_element_size))));
    return repeat(name, count, std::forward<ReadFn>(read_element),
                  [&out](auto&& element) { out.push_back(std::move(element)); });
  }

  template <Primitive T>
  RecordReader& list(const char* name, uint64_t count, std::vector<T>& out) {
    return list(name, count, sizeof(T), out, read_le<T>);
  }

  // A list preceded by its own `Count` primitive; count and elements share
  // the field's frame.
  template <Primitive Count, typename T, typename ReadFn>
  RecordReader& counted_list(const char* name, size_t min_element_size, std::vector<T>& out,
                             ReadFn&& read_element) {
    Count count{};
    field(name, count);
    return list(name, count, min_element_size, out, std::forward<ReadFn>(read_element));
  }

  template <Primitive Count, Primitive T>
  RecordReader& counted_list(const char* name, std::vector<T>& out) {
    return counted_list<Count>(name, sizeof(T), out, read_le<T>);
  }

  // `count` pairs of a primitive key and a value read by `read_value`, into
  // an unordered map; a repeated key keeps the later value. `min_entry_size`
  // counts key and value together and bounds the reservation as for lists.
  template <typename Map, typename ReadFn>
  RecordReader& map(const char* name, uint64_t count, size_t min_entry_size, Map& out,
                    ReadFn&& read_value) {
    using Key = typename Map::key_type;
    using Value = typename Map::mapped_type;
    if (!ok()) return *this;
    out.reserve(static_cast<size_t>(std::min<uint64_t>(count, fitting(min_entry_size))));
    auto read_entry = [&read_value](ByteCursor& in) -> ReadResult<std::pair<Key, Value>> {
      MOSAICOR_ASSIGN_OR_RETURN(const Key key, in.read<Key>());
      MOSAICOR_ASSIGN_OR_RETURN(Value value, read_value(in));
      return std::pair<Key, Value>(key, std::move(value));
    };
    return repeat(name, count, read_entry,
                  [&out](auto&& entry) { out.insert_or_assign(entry.first, std::move(entry.second)); });
  }

  template <Primitive Count, typename Map, typename ReadFn>
  RecordReader& counted_map(const char* name, size_t min_entry_size, Map& out, ReadFn&& read_value) {
    Count count{};
    field(name, count);
    return map(name, count, min_entry_size, out, std::forward<ReadFn>(read_value));
  }

  // Padding: moves the position without reading.
  RecordReader& skip(uint64_t count);

  // A decoder's own failure, raised at the current position, without a frame.
  RecordReader& fail(std::string message);

  template <typename T>
  ReadResult<std::decay_t<T>> finish(T&& value) {
    if (!ok()) {
      in_.set_position(start_);
      return std::unexpected(std::move(*error_));
    }
    return std::forward<T>(value);
  }

  ReadResult<void> finish();

 private:
  // How many items of at least `min_size` bytes the remaining bytes can
  // hold; a size of 0 (not known up front) counts as 1.
  uint64_t fitting(size_t min_size) const {
    return in_.remaining() / std::max<size_t>(min_size, 1);
  }

  template <typename R, typename T>
  void absorb(const char* name, R&& result, T& out) {
    if (result) {
      out = std::move(*result);
    } else {
      fail_field(name, std::move(result.error()));
    }
  }

  void fail_field(const char* name, ReadError error);

  ByteCursor& in_;
  const char* record_;
  uint64_t start_;
  std::optional<ReadError> error_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_RECORD_READER_H_
