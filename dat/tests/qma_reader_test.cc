/*
 * Tests QmaReader on QMA archives. An archive holds a 24-byte header, a namespace metadata block
 * (a 4-byte count and 40-byte span records) ending where the index starts, and an index of 60-byte
 * entry records. Files are built with QmaFileBuilder, written into a TempDir with write_file and
 * opened by path; entry records returned by the builder can be edited before build() to plant
 * corrupt fields. The tests cover each refusal at open, every truncated prefix, and lookups by
 * namespace and id with their decompression and bounds failures. They also cover enumeration by
 * index position, cut reporting for single records, and the capacity limit of decompress_zstd.
 */
#include "dat/archive/qma_reader.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/allocation_probe.h"
#include "dat/testing/qma_fixtures.h"

namespace mosaicor {
namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes header_only(QmaHeader header) { return encode_qma_header(header); }

// Header fields in order: magic, version, entry count, index offset and metadata size; magic and
// version are the valid ones, so only counts and placement vary.
QmaHeader header_with(uint32_t entry_count, uint64_t index_offset, uint32_t metadata_size) {
  return QmaHeader{kQmaMagic, kQmaVersion, entry_count, index_offset, metadata_size};
}

// A metadata block whose 4-byte span count is `count`, followed by record_bytes zero bytes, so the
// declared count and the bytes actually present can disagree.
Bytes metadata_block(uint32_t count, size_t record_bytes) {
  ByteWriter out;
  out.u32(count).zeros(record_bytes);
  return out.take();
}

// An archive of `count` entries in one namespace whose spans the case sets.
QmaFileBuilder with_spans(size_t count, std::vector<QmaSpanRecord> spans) {
  QmaFileBuilder builder;
  for (size_t i = 0; i < count; ++i) {
    builder.add_stored("eor/cell", static_cast<uint32_t>(i), text_bytes("x"));
  }
  // Replaces the spans the builder would write, so each case sets the metadata independently of
  // the entries.
  builder.set_spans(std::move(spans));
  return builder;
}

// Writes the bytes to one fixed path, overwriting the previous case, and returns "opened" on
// success or the displayed error text.
std::string open_error(const TempDir& dir, const Bytes& file) {
  const std::string path = dir.file("archive.qma");
  write_file(path, file);
  auto reader = QmaReader::open(path);
  return reader ? "opened" : reader.error().to_string();
}

struct OpenCase {
  const char* name;
  Bytes file;
  std::string error;
};

TEST(QmaReaderOpen, RefusesEachMalformedLayoutWithItsOwnMessage) {
  QmaHeader bad_magic = header_with(0, 24, 0);
  bad_magic.magic = {'Q', 'M', 'B', 0};
  QmaHeader version_1 = header_with(0, 24, 0);
  version_1.version = 1;
  // One index record is 60 bytes, so a file of 24 + 59 bytes is one byte short of the index; at 24
  // + 60 the index fits but no metadata precedes it.
  Bytes index_one_byte_short = header_only(header_with(1, 24, 0));
  index_one_byte_short.resize(24 + 59);
  Bytes entries_without_metadata = header_only(header_with(1, 24, 0));
  entries_without_metadata.resize(24 + 60);

  auto metadata_override = [](Bytes block) {
    QmaFileBuilder builder;
    builder.set_metadata_block(std::move(block));
    return builder.build();
  };
  // Span records are 40 bytes (a 32-byte label, then 4-byte start_index and entry_count), so
  // metadata_block(2, 40) has 44 bytes where two spans need 4 + 2 x 40 = 84.
  QmaFileBuilder empty_span_label;
  empty_span_label.set_spans({qma_span("", 0, 0)});

  // The index length is the entry count times 60: 71582789 x 60 = 4294967340 does not fit in 32
  // bits, while 71582788 x 60 = 4294967280 does and, with offset 24 added, gives the 4294967304 in
  // the message. The metadata ends at the index offset, so a size of 25 before offset 24
  // underflows and offset 10 falls inside the 24-byte header.
  const std::vector<OpenCase> cases = {
      {"shorter than a header", Bytes(10, 0), "IO error: failed to fill whole buffer"},
      {"wrong magic", header_only(bad_magic), "Invalid magic for format: QMA"},
      {"version 1", header_only(version_1), "Unsupported version: 1"},
      {"index length needs 33 bits", header_only(header_with(71582789, 24, 0)),
       "Corruption detected: QMA index size overflow"},
      {"largest count passes the length step", header_only(header_with(71582788, 24, 0)),
       "Corruption detected: QMA index extends beyond file size (4294967304 > 24)"},
      {"index end wraps", header_only(header_with(1, std::numeric_limits<uint64_t>::max() - 30, 0)),
       "Corruption detected: QMA index range overflow"},
      {"index past the end", index_one_byte_short,
       "Corruption detected: QMA index extends beyond file size (84 > 83)"},
      {"metadata larger than its offset", header_only(header_with(0, 24, 25)),
       "Corruption detected: QMA metadata offset underflow"},
      {"metadata inside the header", header_only(header_with(0, 10, 0)),
       "Corruption detected: QMA metadata offset 10 is within header area"},
      {"entries without metadata", entries_without_metadata,
       "Corruption detected: QMA v2 archives with entries must include namespace metadata"},
      {"metadata of 2 bytes", metadata_override(Bytes{0, 0}),
       "Binary read error: failed to fill whole buffer"},
      {"span count disagrees", metadata_override(metadata_block(2, 40)),
       "Corruption detected: QMA metadata size mismatch: header says 44, metadata contents "
       "require 84"},
      // 4 + 40 x 107374183 wraps to 28 in 32 bits; the check must not.
      {"span count wraps 32 bits", metadata_override(metadata_block(107374183, 24)),
       "Corruption detected: QMA metadata size mismatch: header says 28, metadata contents "
       "require 4294967324"},
      {"empty span label", empty_span_label.build(),
       "Invalid namespace: namespace label cannot be empty"},
      {"repeated span, also not contiguous",
       with_spans(2, {qma_span("eor/cell", 0, 1), qma_span("eor/cell", 5, 1)}).build(),
       "Corruption detected: QMA namespace metadata is not strictly sorted"},
      {"descending spans",
       with_spans(2, {qma_span("eor/portal", 0, 1), qma_span("eor/cell", 1, 1)}).build(),
       "Corruption detected: QMA namespace metadata is not strictly sorted"},
      {"first span starts at 1", with_spans(2, {qma_span("eor/cell", 1, 1)}).build(),
       "Corruption detected: QMA namespace metadata is not contiguous: expected start 0, found 1"},
      {"span end wraps",
       with_spans(1, {qma_span("eor/cell", 0, 1), qma_span("eor/portal", 1, 0xFFFFFFFF)}).build(),
       "Corruption detected: QMA namespace span overflow"},
      {"span beyond the index", with_spans(1, {qma_span("eor/cell", 0, 2)}).build(),
       "Corruption detected: QMA namespace span exceeds total entry count (2 > 1)"},
      {"spans cover too few", with_spans(6, {qma_span("eor/cell", 0, 5)}).build(),
       "Corruption detected: QMA namespace metadata covered 5 entries but header declares 6"},
  };
  // Spans must ascend strictly by label, start at 0 and follow on without gaps, stay within the
  // entry count and cover all of it; a repeated label is reported as unsorted before its gap is.
  TempDir dir;
  for (const OpenCase& c : cases) {
    EXPECT_EQ(open_error(dir, c.file), c.error) << c.name;
  }
}

TEST(QmaReaderOpen, MissingFileNamesThePath) {
  TempDir dir;
  const std::string path = dir.file("absent.qma");
  auto reader = QmaReader::open(path);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(),
            fmt::format("Failed to open file at {}: No such file or directory", path));
}

// Every proper prefix of a valid three-entry archive, including a compressed entry, must fail to
// open.
TEST(QmaReaderOpen, EveryTruncationOfAnArchiveIsRefused) {
  QmaFileBuilder builder;
  builder.add_stored("eor/cell", 1, text_bytes("one"));
  builder.add_compressed("eor/cell", 2, Bytes(300, 'r'));
  builder.add_stored("eor/portal", 1, text_bytes("portal"));
  const Bytes whole = builder.build();
  TempDir dir;
  ASSERT_EQ(open_error(dir, whole), "opened");
  const std::string path = dir.file("archive.qma");
  expect_every_prefix_fails(whole, [&](std::span<const uint8_t> file) {
    write_file(path, file);
    return QmaReader::open(path);
  });
}

TEST(QmaReaderOpen, EmptyArchivesOpenAndFindNothing) {
  // Two empty layouts open: one with the index at 28 after a 4-byte metadata block whose
  // zero-filled count is 0, and one with the index at 24 and no metadata at all.
  Bytes written_empty = header_only(header_with(0, 28, 4));
  written_empty.resize(28);
  TempDir dir;
  for (const Bytes& file : {written_empty, header_only(header_with(0, 24, 0))}) {
    const std::string path = dir.file("empty.qma");
    write_file(path, file);
    auto reader = QmaReader::open(path);
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ(reader->entry_count(), 0u);
    EXPECT_TRUE(reader->spans().empty());
    // A lookup in an empty archive reports the id as not found, printed as eight uppercase hex
    // digits.
    auto missing = reader->get_file_in_namespace("eor/portal", 0xA9B4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "File ID 0000A9B4 not found in provider");
  }
}

struct LookupCase {
  const char* label;
  uint32_t file_id;
  Bytes data;         // expected bytes when `error` is empty
  std::string error;  // expected displayed text
};

class QmaReaderLookup : public ::testing::Test {
 protected:
  // Entries of eor/cell at ids 0x10, 0x20, ... each show one outcome; the
  // gaps between the ids let lookups miss in the middle of the span.
  void SetUp() override {
    const Bytes run(5000, 'z');
    const Bytes ten = text_bytes("0123456789");
    builder_.add_stored("eor/cell", 0x10, text_bytes("hello"));
    builder_.add_compressed("eor/cell", 0x20, run);
    // add_stored returns the entry record, so fields set afterwards override what the builder
    // wrote; here the size field says 10 while the stored data is 3 bytes.
    builder_.add_stored("eor/cell", 0x30, text_bytes("abc")).size = 10;
    builder_.add_stored("eor/cell", 0x40, Bytes{});
    // Flagged as compressed, but the stored bytes are not a zstd frame.
    builder_.add_stored("eor/cell", 0x50, text_bytes("not a zstd frame"), kQmaFlagCompressed);
    // The size field bounds the decompressed output. With 11, the 10-byte output fits and then
    // fails the size check; with 9 it does not fit and decompression fails. 0xC0 and 0xD0 repeat
    // both cases for frames without a declared content size.
    builder_.add_compressed("eor/cell", 0x60, ten).size = 11;
    builder_.add_compressed("eor/cell", 0x70, ten).size = 9;
    // An offset near the u64 maximum makes offset + comp_size wrap.
    builder_.add_stored("eor/cell", 0x80, text_bytes("12345")).offset =
        std::numeric_limits<uint64_t>::max() - 1;
    // comp_size reaches past the end of the file.
    builder_.add_stored("eor/cell", 0x90, text_bytes("x")).comp_size = 1000000;
    // Hidden from enumeration by its flag, yet still found by lookup.
    builder_.add_stored("eor/cell", 0xA0, text_bytes("hidden"), kQmaFlagSkipEnumeration);
    builder_.add_compressed("eor/cell", 0xB0, run, /*declare_size=*/false);
    builder_.add_compressed("eor/cell", 0xC0, ten, /*declare_size=*/false).size = 9;
    builder_.add_compressed("eor/cell", 0xD0, ten, /*declare_size=*/false).size = 11;
    builder_.add_stored("eor/portal", 0x10, text_bytes("portal"));
    file_ = builder_.build();
    write_file(path(), file_);
  }

  std::string path() const { return dir_.file("archive.qma"); }

  TempDir dir_;
  QmaFileBuilder builder_;
  Bytes file_;
};

TEST_F(QmaReaderLookup, EachEntryGivesItsBytesOrItsFailure) {
  auto reader = QmaReader::open(path());
  ASSERT_TRUE(reader) << reader.error().to_string();
  // Stored entries come back as stored whatever their size field says. Misses cover ids below,
  // between and above the entries, an unknown label, and an id present only in eor/cell. An empty
  // label fails as an invalid namespace rather than as not found.
  const std::vector<LookupCase> cases = {
      {"eor/cell", 0x10, text_bytes("hello"), ""},
      {"eor/cell", 0x20, Bytes(5000, 'z'), ""},
      {"eor/cell", 0x30, text_bytes("abc"), ""},
      {"eor/cell", 0x40, Bytes{}, ""},
      {"eor/cell", 0x50, {}, "Failed to recover compressed file 00000050"},
      {"eor/cell", 0x60, {},
       "Corruption detected: Decompressed size mismatch for 0x00000060: expected 11, got 10"},
      {"eor/cell", 0x70, {}, "Failed to recover compressed file 00000070"},
      {"eor/cell", 0x80, {},
       "Corruption detected: Entry offset overflow for 0x00000080: offset 18446744073709551614 "
       "+ comp_size 5"},
      {"eor/cell", 0x90, {},
       fmt::format("Corruption detected: Entry range out of bounds for 0x00000090: offset {} + "
                   "comp_size 1000000 > file_len {}",
                   builder_.entries()[8].offset, file_.size())},
      {"eor/cell", 0xA0, text_bytes("hidden"), ""},
      {"eor/cell", 0xB0, Bytes(5000, 'z'), ""},
      {"eor/cell", 0xC0, {}, "Failed to recover compressed file 000000C0"},
      {"eor/cell", 0xD0, {},
       "Corruption detected: Decompressed size mismatch for 0x000000D0: expected 11, got 10"},
      {"eor/portal", 0x10, text_bytes("portal"), ""},
      {"eor/cell", 0x01, {}, "File ID 00000001 not found in provider"},
      {"eor/cell", 0x15, {}, "File ID 00000015 not found in provider"},
      {"eor/cell", 0x75, {}, "File ID 00000075 not found in provider"},
      {"eor/cell", 0xFFFFFFFF, {}, "File ID FFFFFFFF not found in provider"},
      {"quillmarsh/core", 0x10, {}, "File ID 00000010 not found in provider"},
      {"eor/portal", 0x20, {}, "File ID 00000020 not found in provider"},
      {"", 0x10, {}, "Invalid namespace: namespace label cannot be empty"},
  };
  for (const LookupCase& c : cases) {
    auto got = reader->get_file_in_namespace(c.label, c.file_id);
    const std::string where = fmt::format("{}:{:08X}", c.label, c.file_id);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << where << ": " << got.error().to_string();
      EXPECT_EQ(*got, c.data) << where;
    } else {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().to_string(), c.error) << where;
    }
  }
}

TEST_F(QmaReaderLookup, EnumerationReadsEveryRecordInIndexOrder) {
  auto reader = QmaReader::open(path());
  ASSERT_TRUE(reader) << reader.error().to_string();
  // Index positions follow the builder's insertion order; the last entry added is the only
  // eor/portal one, which the namespace check below relies on.
  ASSERT_EQ(reader->entry_count(), builder_.entries().size());
  for (uint32_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry) << entry.error().to_string();
    const QmaEntry& want = builder_.entries()[i];
    EXPECT_EQ(entry->file_id, want.file_id);
    EXPECT_EQ(entry->offset, want.offset);
    EXPECT_EQ(entry->size, want.size);
    EXPECT_EQ(entry->comp_size, want.comp_size);
    EXPECT_EQ(entry->flags, want.flags);
    auto ns = entry->namespace_id();
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->as_str(), i + 1 < reader->entry_count() ? "eor/cell" : "eor/portal");
  }
  // Position entry_count is one past the last record and must fail.
  EXPECT_FALSE(reader->read_entry_at(reader->entry_count()));
}

// An index record's own namespace is not consulted by lookups; only
// namespace_id() judges it.
TEST(QmaReaderEntries, BadStoredNamespaceFailsOnlyWhenAskedFor) {
  QmaFileBuilder builder;
  // Puts a non-zero byte after the zero padding of the 32-byte label field; namespace_id() refuses
  // the label, while the lookup below still finds the entry.
  builder.add_stored("eor/cell", 7, text_bytes("seven")).namespace_bytes[20] = 'x';
  builder.set_spans({qma_span("eor/cell", 0, 1)});
  TempDir dir;
  write_file(dir.file("a.qma"), builder.build());
  auto reader = QmaReader::open(dir.file("a.qma"));
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto entry = reader->read_entry_at(0);
  ASSERT_TRUE(entry);
  auto ns = entry->namespace_id();
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().to_string(),
            "Invalid namespace: namespace bytes must be zero-padded without embedded trailing "
            "data");
  auto data = reader->get_file_in_namespace("eor/cell", 7);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, text_bytes("seven"));
}

// A tiny frame under an entry that claims nearly 4 GiB: the lookup must fail
// as the claim deserves without the claim ever becoming an allocation.
TEST(QmaReaderEntries, HugeClaimedSizeWithTinyFrameAllocatesNoMoreThanTheOutput) {
  const Bytes ten = text_bytes("0123456789");
  // Hand-made frames whose headers claim 0xFFFFFFF0 and 0x7FFFFFF0 bytes of
  // content but whose only block is an RLE run of 10 bytes.
  const Bytes lying_frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0xF0, 0xFF, 0xFF, 0xFF,
                             0x53, 0x00, 0x00, 'x'};
  Bytes lying_2g_frame = lying_frame;
  lying_2g_frame[8] = 0x7F;
  QmaFileBuilder builder;
  // Entries 1 and 2 are real 10-byte frames under a size field of 0xFFFFFFFF, so they decode and
  // then fail the size check; entries 3 and 4 carry the hand-made frames and fail to decompress.
  builder.add_compressed("eor/cell", 1, ten).size = 0xFFFFFFFF;
  builder.add_compressed("eor/cell", 2, ten, /*declare_size=*/false).size = 0xFFFFFFFF;
  builder.add_stored("eor/cell", 3, lying_frame, kQmaFlagCompressed).size = 0xFFFFFFFF;
  builder.add_stored("eor/cell", 4, lying_2g_frame, kQmaFlagCompressed).size = 0x7FFFFFF0;
  TempDir dir;
  write_file(dir.file("a.qma"), builder.build());
  auto reader = QmaReader::open(dir.file("a.qma"));
  ASSERT_TRUE(reader) << reader.error().to_string();

  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {1, "Corruption detected: Decompressed size mismatch for 0x00000001: expected 4294967295, "
          "got 10"},
      {2, "Corruption detected: Decompressed size mismatch for 0x00000002: expected 4294967295, "
          "got 10"},
      {3, "Failed to recover compressed file 00000003"},
      {4, "Failed to recover compressed file 00000004"},
  };
  for (const auto& [file_id, error] : cases) {
    AllocationProbe probe;
    auto got = reader->get_file_in_namespace("eor/cell", file_id);
    const size_t largest = probe.largest();
    ASSERT_FALSE(got) << file_id;
    EXPECT_EQ(got.error().to_string(), error);
    // The largest single allocation during the lookup stays under 16 MiB, far below what the size
    // fields claim.
    EXPECT_LT(largest, size_t{16} << 20) << file_id;
  }
}

// Each cut lands inside a different field; the record reads fail with that
// field's frame and put the cursor back where the record began.
TEST(QmaRecords, CutRecordsNameTheFieldTheyStoppedIn) {
  struct Cut {
    size_t length;
    bool index_record;
    const char* frame;
  };
  // An index entry is a 32-byte label, file_id, type_id, an 8-byte offset, 4-byte size and
  // comp_size, one byte each of flags and storage_id, and 2 reserved bytes: 60 in all. Cuts at 56
  // and 57 leave no bytes at all for a one-byte field.
  const Cut cuts[] = {
      {31, false, "While parsing field 'namespace' in QmaNamespaceIndexEntry"},
      {35, false, "While parsing field 'start_index' in QmaNamespaceIndexEntry"},
      {39, false, "While parsing field 'entry_count' in QmaNamespaceIndexEntry"},
      {0, true, "While parsing field 'namespace' in QmaEntry"},
      {33, true, "While parsing field 'file_id' in QmaEntry"},
      {39, true, "While parsing field 'type_id' in QmaEntry"},
      {47, true, "While parsing field 'offset' in QmaEntry"},
      {51, true, "While parsing field 'size' in QmaEntry"},
      {55, true, "While parsing field 'comp_size' in QmaEntry"},
      {56, true, "While parsing field 'flags' in QmaEntry"},
      {57, true, "While parsing field 'storage_id' in QmaEntry"},
      {59, true, "While parsing field 'reserved' in QmaEntry"},
  };
  for (const Cut& cut : cuts) {
    // Starting the cursor at 5 shows that a failed read puts it back at the record's own start,
    // not at the buffer's start.
    const Bytes data(5 + cut.length, 0);
    ByteCursor in(data);
    in.set_position(5);
    std::optional<ReadError> error;
    if (cut.index_record) {
      if (auto r = read_qma_entry(in); !r) error = r.error();
    } else {
      if (auto r = read_qma_span(in); !r) error = r.error();
    }
    ASSERT_TRUE(error) << cut.frame;
    EXPECT_EQ(error->cause_text(), "failed to fill whole buffer");
    EXPECT_EQ(error->frame_texts(), std::vector<std::string>{cut.frame});
    EXPECT_EQ(in.position(), 5u) << cut.frame;
  }
}

TEST(QmaDecompress, OutputIsHeldToCapacity) {
  // 100000 copies of one byte. A capacity of exactly 100000 fits, 99999 fails, and 200000 still
  // gives the data; a frame cut by one byte, or followed by one extra byte, is refused. Each
  // result holds with and without the content size in the frame header.
  const Bytes data(100000, 'q');
  for (bool declare_size : {true, false}) {
    const Bytes frame = qma_zstd_frame(data, declare_size);
    EXPECT_EQ(decompress_zstd(frame, 100000), data) << declare_size;
    EXPECT_EQ(decompress_zstd(frame, 99999), std::nullopt) << declare_size;
    EXPECT_EQ(decompress_zstd(frame, 200000), data) << declare_size;
    Bytes cut(frame.begin(), frame.end() - 1);
    EXPECT_EQ(decompress_zstd(cut, 100000), std::nullopt) << declare_size;
    Bytes trailing = frame;
    trailing.push_back(0);
    EXPECT_EQ(decompress_zstd(trailing, 100000), std::nullopt) << declare_size;
  }
  // Output far beyond the stored bytes still decodes when it is really there.
  const Bytes large(8 << 20, 0);
  for (bool declare_size : {true, false}) {
    // 8 MiB of zeros decodes in full when its own size is the capacity.
    EXPECT_EQ(decompress_zstd(qma_zstd_frame(large, declare_size), large.size()), large)
        << declare_size;
  }
  // Empty input decodes to empty output rather than failing.
  EXPECT_EQ(decompress_zstd({}, 5), Bytes{});
}

}  // namespace
}  // namespace mosaicor
