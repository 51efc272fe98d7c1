/*
 * Tests for QmaStreamWriter. write_archive creates a writer, adds each entry, finishes it and
 * reopens the file with QmaReader, so every check sees the archive as the reader sees it. index_of
 * and find pull the index records back out, so tests can check the offsets, sizes and flags the
 * writer chose. The layout these tests expect is a 24-byte header, then the entry data in add
 * order, then a metadata block of namespace spans, then the index sorted by key. Further tests
 * cover an archive with no entries, a writer dropped before finish, adds that are refused, and
 * create failing.
 */
#include "dat/archive/qma_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/testing/temp_dir.h"
#include "dat/archive/qma_reader.h"
#include "dat/testing/qma_fixtures.h"

namespace mosaicor {
namespace {

// Copies the characters one for one into bytes, with no terminator added.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Bytes that zstd cannot shrink.
Bytes noise(size_t length) {
  Bytes out(length);
  // A xorshift state must start nonzero, since a zero state stays zero forever. The fixed seed
  // makes every call of the same length return the same bytes.
  uint32_t state = 0x9E3779B9;
  for (uint8_t& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each output byte is the low byte of the state after one xorshift step.
    b = static_cast<uint8_t>(state);
  }
  return out;
}

// skip_enumeration defaults to false, so the brace lists in the tests may leave it out.
struct Added {
  std::string label;
  uint32_t file_id;
  Bytes data;
  bool skip_enumeration = false;
};

// Each step returns early through the macros on error, so a failed create, write_entry, finish or
// open comes back as the error itself rather than as a reader.
DatResult<QmaReader> write_archive(const std::string& path, const std::vector<Added>& entries) {
  MOSAICOR_ASSIGN_OR_RETURN(QmaStreamWriter writer, QmaStreamWriter::create(path));
  for (const Added& e : entries) {
    MOSAICOR_RETURN_IF_ERROR(writer.write_entry(e.label, e.file_id, 0, e.data, e.skip_enumeration));
  }
  // finish is called on an rvalue, which consumes the writer; the archive can only be opened after
  // this step.
  MOSAICOR_RETURN_IF_ERROR(std::move(writer).finish());
  return QmaReader::open(path);
}

// The index records in index order.
std::vector<QmaEntry> index_of(const QmaReader& reader) {
  std::vector<QmaEntry> entries;
  // Copies records 0 to entry_count-1 in stored order, which is key order rather than add order.
  for (uint32_t i = 0; i < reader.entry_count(); ++i) entries.push_back(*reader.read_entry_at(i));
  return entries;
}

// Linear search that must match both the file id and the label. It returns nullptr when no record
// matches, and the pointer is only valid while the vector passed in lives.
const QmaEntry* find(const std::vector<QmaEntry>& index, std::string_view label, uint32_t id) {
  for (const QmaEntry& e : index) {
    if (e.file_id == id && e.namespace_id()->as_str() == label) return &e;
  }
  return nullptr;
}

TEST(QmaStreamWriter, EveryAddedEntryReadsBackExactly) {
  // The cases are an empty entry, one byte, a highly compressible run, incompressible noise, a
  // label of exactly 32 bytes, and an entry with the skip flag.
  const std::vector<Added> entries = {
      {"eor/portal", 0x02000001, Bytes{}},
      {"eor/portal", 0x02000002, Bytes{'A'}},
      {"eor/cell", 0x0000A9B4, Bytes(100000, 'r')},
      {"eor/cell", 0x02000001, noise(3000)},
      {"quillmarsh/core", 7, text_bytes("a namespace beyond the retail ones")},
      {"abcdefghijklmnopqrstuvwxyz012345", 0xFFFFFFFF, text_bytes("32-byte label")},
      {"eor/local", 1, Bytes(4096, 'h'), /*skip_enumeration=*/true},
  };
  TempDir dir;
  auto reader = write_archive(dir.file("a.qma"), entries);
  ASSERT_TRUE(reader) << reader.error().to_string();

  for (const Added& e : entries) {
    auto got = reader->get_file_in_namespace(e.label, e.file_id);
    ASSERT_TRUE(got) << e.label << " " << got.error().to_string();
    EXPECT_EQ(*got, e.data) << e.label;
  }

  const std::vector<QmaEntry> index = index_of(*reader);
  const QmaEntry* empty = find(index, "eor/portal", 0x02000001);
  const QmaEntry* one = find(index, "eor/portal", 0x02000002);
  const QmaEntry* run = find(index, "eor/cell", 0x0000A9B4);
  const QmaEntry* random = find(index, "eor/cell", 0x02000001);
  const QmaEntry* hidden = find(index, "eor/local", 1);
  ASSERT_TRUE(empty && one && run && random && hidden);
  // Data starts at 24, right after the header. An empty entry takes no space.
  EXPECT_EQ(empty->offset, 24u);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->comp_size, 0u);
  EXPECT_EQ(empty->flags, 0);
  EXPECT_EQ(one->offset, 24u);  // directly where the empty entry "ended"
  EXPECT_EQ(one->flags, 0);
  // Compressing one byte does not shrink it, so it is stored raw: flags 0 and comp_size equal to
  // its size.
  EXPECT_EQ(one->comp_size, 1u);
  EXPECT_EQ(run->flags, kQmaFlagCompressed);
  EXPECT_EQ(run->size, 100000u);
  // 100000 repeated bytes compress, so the compressed flag is set and comp_size is below size.
  EXPECT_LT(run->comp_size, run->size);
  EXPECT_EQ(random->flags, 0);
  // Noise does not shrink, so the writer keeps the raw bytes and comp_size stays 3000.
  EXPECT_EQ(random->comp_size, 3000u);
  // The skip flag is added on top of the compression flag; it does not replace it.
  EXPECT_EQ(hidden->flags, kQmaFlagCompressed | kQmaFlagSkipEnumeration);
}

TEST(QmaStreamWriter, DataKeepsAddOrderWhileIndexAndSpansFollowKeyOrder) {
  TempDir dir;
  auto reader = write_archive(dir.file("a.qma"), {
                                                     {"eor/portal", 5, noise(50)},
                                                     {"eor/cell", 9, noise(70)},
                                                     {"eor/cell", 2, noise(30)},
                                                 });
  ASSERT_TRUE(reader) << reader.error().to_string();

  const std::vector<QmaEntry> index = index_of(*reader);
  ASSERT_EQ(index.size(), 3u);
  struct Want {
    const char* label;
    uint32_t file_id;
    uint64_t offset;
  };
  // Data is laid out in add order: portal 5 at 24, cell 9 at 24+50=74, cell 2 at 74+70=144. The
  // index is sorted by label, then id, so cell 2 comes first.
  const Want want[] = {
      {"eor/cell", 2, 24 + 50 + 70},
      {"eor/cell", 9, 24 + 50},
      {"eor/portal", 5, 24},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(index[i].namespace_id()->as_str(), want[i].label) << i;
    EXPECT_EQ(index[i].file_id, want[i].file_id) << i;
    EXPECT_EQ(index[i].offset, want[i].offset) << i;
  }

  const auto& spans = reader->spans();
  // One span per label. Each span gives its start and count within the sorted index: eor/cell
  // covers records 0 and 1, eor/portal covers record 2.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].ns.as_str(), "eor/cell");
  EXPECT_EQ(spans[0].start_index, 0u);
  EXPECT_EQ(spans[0].entry_count, 2u);
  EXPECT_EQ(spans[1].ns.as_str(), "eor/portal");
  EXPECT_EQ(spans[1].start_index, 2u);
  EXPECT_EQ(spans[1].entry_count, 1u);

  // Metadata and index follow the data back to back; the file ends with the index.
  EXPECT_EQ(reader->header().metadata_size, 4u + 2 * 40);
  // 24 header + 150 data + 84 metadata = 258, and the index begins there.
  EXPECT_EQ(reader->header().index_offset, 24u + 150 + 84);
  auto file = read_whole_file(dir.file("a.qma"));
  ASSERT_TRUE(file);
  // The three index records take 60 bytes each: 258 + 180 = 438 bytes in all.
  EXPECT_EQ(file->size(), 24u + 150 + 84 + 3 * 60);
}

TEST(QmaStreamWriter, EmptyArchiveIsTheTwentyEightByteFile) {
  TempDir dir;
  auto reader = write_archive(dir.file("empty.qma"), {});
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto file = read_whole_file(dir.file("empty.qma"));
  ASSERT_TRUE(file);
  // 28 = the 24-byte header + a 4-byte metadata block (4 + 40 per span, with no spans) + an empty
  // index.
  const std::string want("QMA\0"
                         "\x02\0\0\0"
                         "\0\0\0\0"
                         "\x1C\0\0\0\0\0\0\0"
                         "\x04\0\0\0"
                         "\0\0\0\0",
                         28);
  EXPECT_EQ(*file, want);
}

TEST(QmaStreamWriter, UnfinishedFileIsRefusedByTheReader) {
  TempDir dir;
  {
    auto writer = QmaStreamWriter::create(dir.file("a.qma"));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("eor/cell", 1, 0, text_bytes("never indexed")));
  }
  // The writer left scope without finish, so the header's metadata offset stays 0, and the reader
  // rejects that as lying inside the header.
  auto reader = QmaReader::open(dir.file("a.qma"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(),
            "Corruption detected: QMA metadata offset 0 is within header area");
}

TEST(QmaStreamWriter, RefusedAddsWriteNothingAndTheFirstEntryStays) {
  TempDir dir;
  auto writer = QmaStreamWriter::create(dir.file("a.qma"));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("eor/cell", 7, 0, text_bytes("first")));

  struct Refusal {
    std::string label;
    uint32_t file_id;
    std::string error;
  };
  // In turn: a duplicate label and id, an empty label, a 33-byte label, and a label with an inner
  // NUL. Each message quotes the label as given; the duplicate shows its id as eight hex digits.
  const std::vector<Refusal> refusals = {
      {"eor/cell", 7, "Duplicate namespaced file eor/cell:00000007 detected"},
      {"", 8, "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'n'), 8,
       "Invalid namespace: namespace label '" + std::string(33, 'n') + "' exceeds 32 bytes"},
      {std::string("eor\0cell", 8), 8,
       std::string("Invalid namespace: namespace label 'eor\0cell' contains a NUL byte", 65)},
  };
  for (const Refusal& r : refusals) {
    auto added = writer->add(r.label, r.file_id, 0, text_bytes("second"));
    ASSERT_FALSE(added) << r.error;
    EXPECT_EQ(added.error().to_string(), r.error);
  }
  // The same id elsewhere is a different resource.
  ASSERT_TRUE(writer->add("eor/portal", 7, 0, text_bytes("other")));
  ASSERT_TRUE(std::move(*writer).finish());

  auto reader = QmaReader::open(dir.file("a.qma"));
  ASSERT_TRUE(reader) << reader.error().to_string();
  // Only the two accepted adds are indexed.
  EXPECT_EQ(reader->entry_count(), 2u);
  EXPECT_EQ(*reader->get_file_in_namespace("eor/cell", 7), text_bytes("first"));
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 7), text_bytes("other"));
  // Nothing of the refused adds lies between the two stored entries.
  EXPECT_EQ(find(index_of(*reader), "eor/portal", 7)->offset, 24u + 5);
}

TEST(QmaStreamWriter, CreateFailuresCarryTheSystemError) {
  TempDir dir;
  // The missing directory surfaces as an IO error carrying the system message.
  auto missing_dir = QmaStreamWriter::create(dir.file("no/such/dir.qma"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "IO error: No such file or directory");

  // Opening succeeds; the placeholder header is what cannot be written.
  auto full = QmaStreamWriter::create("/dev/full");
  ASSERT_FALSE(full);
  // For /dev/full, the failure to write the header is reported with this kind and the system
  // message.
  EXPECT_EQ(full.error().to_string(), "Binary read error: No space left on device");
}

}  // namespace
}  // namespace mosaicor
