/*
 * Exercises DatDatabase against containers written to a temporary file. Each container is either
 * built by build_dat or write_dat_file from generated files, or assembled by hand from a header
 * and raw blocks. The tests cover header parsing field by field and the directory tree of nodes
 * read from the root offset. They also cover block chains whose first four bytes link to the next
 * block, and the error each bad container or read gives. Opening parses the header and the whole
 * directory at once; get_file and read_file_data then read one chain per call, and a failing file
 * leaves the others readable.
 */
#include "dat/dat_database.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "dat/dat_builder.h"

namespace mosaicor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class DatDatabaseTest : public ::testing::Test {
 protected:
  // Writes `bytes` into the fixture's temporary directory and returns the path, so open_bytes
  // reads back exactly the image built in memory.
  std::string write(const Bytes& bytes, const std::string& name = "container.dat") {
    const std::string path = tmp_.file(name);
    write_file(path, bytes);
    return path;
  }

  DatResult<DatDatabase> open_bytes(const Bytes& bytes) { return DatDatabase::open(write(bytes)); }

  TempDir tmp_;
  // Declared after tmp_, so it is bound only once tmp_ has been constructed, since members
  // initialise in declaration order.
  const std::filesystem::path& dir_ = tmp_.path();
};

// Content that differs per id and spans block boundaries: sizes cycle
// through empty, one byte, around one payload and several payloads.
Bytes file_content(uint32_t id, uint32_t block_size, bool repetitive) {
  // Each block gives four bytes to its link, so a 256-byte block carries 252 payload bytes and the
  // sizes run 0, 1, 251, 252, 253, 763 and 2000. For block sizes of 4 or less, 16 sets the cycle
  // instead.
  const uint32_t payload = block_size > 4 ? block_size - 4 : 16;
  const uint32_t sizes[] = {0, 1, payload - 1, payload, payload + 1, 3 * payload + 7, 2000};
  Bytes out(sizes[id % 7]);
  // Seeded by `id`, so the same id always yields the same bytes.
  std::mt19937 rng(id);
  for (size_t i = 0; i < out.size(); ++i) {
    // Repetitive content cycles through the 13-character phrase shifted by id % 3, so compressed
    // files have runs to shrink; the rest is random.
    out[i] = repetitive ? static_cast<uint8_t>("mosaic tiles "[i % 13] + id % 3)
                        : static_cast<uint8_t>(rng());
  }
  return out;
}

std::vector<DatBuildFile> make_files(uint32_t count, uint32_t block_size) {
  std::vector<DatBuildFile> files;
  for (uint32_t i = 0; i < count; ++i) {
    // Spread ids over the whole range, as retail ids are.
    const uint32_t id = 0x01000000u + i * 2654435761u % 0x0F000000u + i;
    // Every third file, starting at index 0, is compressed, and only those get repetitive content.
    const bool compress = i % 3 == 0;
    files.push_back({id, file_content(i, block_size, compress), compress});
  }
  return files;
}

// Besides the bytes, checks that each file's compressed bit in its directory entry matches how it
// was built.
void expect_reads_back(const DatDatabase& db, const std::vector<DatBuildFile>& files) {
  ASSERT_EQ(db.files().size(), files.size());
  for (const DatBuildFile& file : files) {
    auto data = db.get_file(file.id);
    ASSERT_TRUE(data) << fmt::format("{:08X}: {}", file.id, data.error().to_string());
    ASSERT_EQ(*data, file.data) << fmt::format("{:08X}", file.id);
    EXPECT_EQ(db.files().at(file.id).bit_flags & kDatCompressedFlag, file.compress ? 1u : 0u);
  }
}

// Turns an unexpected success into text as well, so the comparisons below still print something
// readable.
std::string error_text(const DatResult<Bytes>& r) { return r ? "(no error)" : r.error().to_string(); }

TEST_F(DatDatabaseTest, ReadsHeaderFieldsInFileOrder) {
  ByteWriter w;
  w.zeros(320);
  // Fields are 1 to 15 in order except the ninth, root_offset, which is 0 so that opening reads no
  // directory.
  for (uint32_t v = 1; v <= 15; ++v) w.u32(v == 9 ? 0 : v);  // root_offset 0
  // After the 15 fields come a 16-byte version string and version_minor, so the header ends 80
  // bytes past the 320 leading bytes.
  w.text("0123456789abcdef").u32(17);
  auto db = open_bytes(w.take());
  ASSERT_TRUE(db) << db.error().to_string();
  const DatHeader& h = db->header();
  EXPECT_EQ(h.magic, 1u);
  EXPECT_EQ(h.block_size, 2u);
  EXPECT_EQ(h.file_size, 3u);
  EXPECT_EQ(h.dataset, 4u);
  EXPECT_EQ(h.subset, 5u);
  EXPECT_EQ(h.free_head, 6u);
  EXPECT_EQ(h.free_tail, 7u);
  EXPECT_EQ(h.free_count, 8u);
  EXPECT_EQ(h.root_offset, 0u);
  EXPECT_EQ(h.new_lru, 10u);
  EXPECT_EQ(h.old_lru, 11u);
  EXPECT_EQ(h.use_lru, 12u);
  EXPECT_EQ(h.master_map_id, 13u);
  EXPECT_EQ(h.engine_version, 14u);
  EXPECT_EQ(h.game_version, 15u);
  EXPECT_EQ(std::string(h.version_string.begin(), h.version_string.end()), "0123456789abcdef");
  EXPECT_EQ(h.version_minor, 17u);
  // root_offset 0 is an empty directory.
  EXPECT_TRUE(db->files().empty());
  EXPECT_EQ(error_text(db->get_file(0xA9B4)), "File ID 0000A9B4 not found in provider");
}

TEST_F(DatDatabaseTest, FileCutShortNamesTheFirstFieldItLacks) {
  const Bytes whole = encode_dat_header(make_dat_header(256, 0));
  auto open_prefix = [&](std::span<const uint8_t> file) {
    return open_bytes(Bytes(file.begin(), file.end()));
  };
  expect_every_prefix_fails(whole, open_prefix, [](size_t length, const auto& db) {
    // Bytes past the leading 320 map to a field: fifteen four-byte fields fill 0 to 59, the
    // version string 60 to 75 and version_minor 76 to 79. A 330-byte prefix stops 10 bytes in,
    // inside file_size, and a 385-byte one stops in version_string. Any prefix up to 320 bytes
    // fails on magic.
    const uint64_t into_header = length <= 320 ? 0 : length - 320;
    const char* field = into_header >= 76   ? "version_minor"
                        : into_header >= 60 ? "version_string"
                        : nullptr;
    static const char* const kWords[] = {"magic",        "block_size",    "file_size",
                                         "dataset",      "subset",        "free_head",
                                         "free_tail",    "free_count",    "root_offset",
                                         "new_lru",      "old_lru",       "use_lru",
                                         "master_map_id", "engine_version", "game_version"};
    if (field == nullptr) field = kWords[into_header / 4];

    ASSERT_EQ(db.error().kind(), DatError::Kind::kBinRead);
    EXPECT_EQ(db.error().read_error()->cause_text(), "failed to fill whole buffer");
    EXPECT_THAT(db.error().read_error()->frame_texts(),
                ElementsAre(fmt::format("While parsing field '{}' in DatHeader", field)));
  });
  // The whole header opens, so each failure above comes from the cut alone.
  EXPECT_TRUE(open_bytes(whole));
}

TEST_F(DatDatabaseTest, PathsThatAreNotContainers) {
  // A missing file is a path error whose text carries the path and the system's message.
  auto missing = DatDatabase::open((dir_ / "absent.dat").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DatError::Kind::kPathError);
  EXPECT_THAT(missing.error().to_string(), HasSubstr("absent.dat: No such file or directory"));

  // Only a regular file holds a container; a directory is refused at open.
  auto directory = DatDatabase::open(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().to_string(),
            "Failed to open file at " + dir_.string() + ": not a regular file (a directory)");
}

// Opening accepts any magic value and reports it as read.
TEST_F(DatDatabaseTest, AnyMagicOpens) {
  DatBuildOptions options;
  options.magic = 0xDEADBEEF;
  options.master_map_id = 42;
  auto db = open_bytes(build_dat(make_files(3, 256), options));
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(db->header().magic, 0xDEADBEEFu);
  EXPECT_EQ(db->header().master_map_id, 42u);
}

struct RoundTripCase {
  const char* name;
  uint32_t file_count;
  uint32_t block_size;
  uint32_t node_capacity;
};

TEST_F(DatDatabaseTest, BuiltContainersReadBackByteExact) {
  // Capacities and block sizes pick the tree shape and chain layout. 61 entries fill one node and
  // 62 split the root. Block sizes of 4 and under leave no payload room in a block.
  const std::vector<RoundTripCase> cases = {
      {"empty", 0, 256, 61},
      {"one file", 1, 256, 61},
      {"one full leaf", 61, 256, 61},
      {"root split in two", 62, 256, 61},
      {"three levels", 10000, 256, 61},
      {"narrow nodes, eleven levels", 2000, 1024, 1},
      {"three entries per node", 500, 64, 3},
      {"one payload byte per block", 100, 5, 61},
      {"block size 4: every chain is one last block", 100, 4, 7},
      {"block size below 4", 100, 2, 7},
      {"node fits one block", 100, 2048, 61},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    DatBuildOptions options;
    options.block_size = c.block_size;
    options.node_capacity = c.node_capacity;
    const std::vector<DatBuildFile> files = make_files(c.file_count, c.block_size);
    auto db = open_bytes(build_dat(files, options));
    ASSERT_TRUE(db) << db.error().to_string();
    // The header keeps the requested block size, even at 4 and below.
    EXPECT_EQ(db->header().block_size, c.block_size);
    expect_reads_back(*db, files);
  }
}

TEST_F(DatDatabaseTest, TreesHaveTheLevelsTheyShould) {
  // Follows branch 0 from the root down to a leaf.
  auto depth = [](const DatDatabase& db) {
    int levels = 0;
    uint32_t offset = db.header().root_offset;
    while (offset != 0) {
      auto node = db.read_file_data(offset, kDatNodeSize);
      EXPECT_TRUE(node);
      if (!node) return -1;
      ++levels;
      offset = ByteCursor::load<uint32_t>(node->data());
    }
    return levels;
  };
  // A node holds 61 entries and 62 branches, so two levels hold 61 + 62 × 61 = 3843 entries, and
  // one more forces a third level.
  const std::pair<uint32_t, int> cases[] = {{61, 1}, {62, 2}, {3843, 2}, {3844, 3}};
  for (const auto& [count, levels] : cases) {
    auto db = open_bytes(build_dat(make_files(count, 256), {}));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->files().size(), count);
    EXPECT_EQ(depth(*db), levels) << count;
  }
}

TEST_F(DatDatabaseTest, StreamedContainerMatchesTheInMemoryOne) {
  DatBuildOptions options;
  options.block_size = 512;
  const std::vector<DatBuildFile> files = make_files(3000, 512);
  const Bytes in_memory = build_dat(files, options);
  const std::string path = (dir_ / "streamed.dat").string();
  ASSERT_TRUE(write_dat_file(path, files, options));
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  // Streaming to disk must give the same size as the in-memory build, and the header's file_size
  // must agree with it.
  EXPECT_EQ(std::filesystem::file_size(path), in_memory.size());
  EXPECT_EQ(db->header().file_size, in_memory.size());
  expect_reads_back(*db, files);
  // A path under a directory that does not exist makes the writer return failure.
  EXPECT_FALSE(write_dat_file((dir_ / "no" / "such" / "dir.dat").string(), files, options));
}

TEST_F(DatDatabaseTest, EntryCountAbove61FailsOnTheEntryPastTheNode) {
  const std::vector<DatBuildFile> files = make_files(61, 256);
  auto full = open_bytes(build_dat(files, {}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->files().size(), 61u);

  // With the count raised past 61, reading runs off the node while parsing the 62nd entry, and
  // 0xFFFFFFFF fails at that same point.
  for (uint32_t count : {62u, 0xFFFFFFFFu}) {
    DatBuildOptions options;
    options.root_entry_count = count;
    auto db = open_bytes(build_dat(files, options));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().to_string(),
              "Binary read error: failed to fill whole buffer; "
              "While parsing field 'bit_flags' in DatFileEntry");
  }
}

TEST_F(DatDatabaseTest, RootOffsetZeroIsAnEmptyDirectory) {
  DatBuildOptions options;
  // The files are still written, but with no root the directory lists none of them.
  options.root_offset = 0;
  const std::vector<DatBuildFile> files = make_files(10, 256);
  auto db = open_bytes(build_dat(files, options));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->files().empty());
  EXPECT_EQ(error_text(db->get_file(files[1].id)),
            fmt::format("File ID {:08X} not found in provider", files[1].id));
}

TEST_F(DatDatabaseTest, LaterEntryInPreOrderWinsForADuplicateId) {
  // With one entry per node and the given order kept, three entries make a
  // root holding the middle one over two leaves: pre-order root, left, right.
  struct DuplicateCase {
    const char* name;
    std::vector<DatBuildFile> files;
    uint32_t node_capacity;
    const char* kept;
  };
  auto file = [](uint32_t id, std::string_view s) {
    return DatBuildFile{id, Bytes(s.begin(), s.end())};
  };
  // In the first case the root holds 7 "root" and the left leaf holds 7 "left"; the leaf is read
  // after the root, so "left" is kept. In the last case one node holds both, and the later slot
  // wins.
  const std::vector<DuplicateCase> cases = {
      {"child read after its parent", {file(7, "left"), file(7, "root"), file(9, "right")}, 1,
       "left"},
      {"right sibling after left", {file(7, "left"), file(8, "root"), file(7, "right")}, 1,
       "right"},
      {"right subtree after the root", {file(8, "left"), file(7, "root"), file(7, "right")}, 1,
       "right"},
      {"later slot of one node", {file(7, "first"), file(7, "second")}, 61, "second"},
  };
  for (const DuplicateCase& c : cases) {
    DatBuildOptions options;
    // Without sorting, the given order decides which entry lands in which node.
    options.sort_by_id = false;
    options.node_capacity = c.node_capacity;
    auto db = open_bytes(build_dat(c.files, options));
    ASSERT_TRUE(db) << c.name;
    auto data = db->get_file(7);
    ASSERT_TRUE(data) << c.name;
    EXPECT_EQ(std::string(data->begin(), data->end()), c.kept) << c.name;
  }
}

// A container made by hand: header, then raw bytes placed at offsets.
Bytes hand_made(uint32_t block_size, uint32_t root_offset,
                const std::map<uint32_t, Bytes>& placed) {
  // Placements go in ascending offset order. The image grows with zero bytes to fit each one, and
  // a later placement overwrites any overlap.
  Bytes out = encode_dat_header(make_dat_header(block_size, root_offset));
  for (const auto& [offset, bytes] : placed) {
    if (out.size() < offset + bytes.size()) out.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
  }
  return out;
}

// One block: its link, then its bytes.
Bytes block(uint32_t link, std::string_view payload = {}) {
  ByteWriter w;
  // The link is an absolute offset in the container, and 0 ends the chain.
  w.u32(link).text(payload);
  return w.take();
}

struct ChainCase {
  const char* name;
  uint32_t block_size;
  std::map<uint32_t, Bytes> blocks;
  uint32_t offset;
  uint32_t size;
  const char* expected;  // the bytes, or a part of the error's text
  bool fails;
};

TEST_F(DatDatabaseTest, BlockChainsEndWhereTheyShould) {
  constexpr const char* kEof = "IO error: failed to fill whole buffer";
  // With block size 8 each block carries 4 payload bytes, so 400 → 416 → 408 gives 4 + 4 + 2 = 10.
  // A block linking to 0 yields all remaining bytes in one read, past its block size. Links are
  // followed only while bytes are still needed, so a self-linking 8-byte block repeats its payload
  // until the size is met. Only a block carrying nothing, as at size 4, turns a loop into
  // corruption. Below size 4 the first block supplies everything.
  const std::vector<ChainCase> cases = {
      {"blocks in any order", 8,
       {{400, block(416, "abcd")}, {416, block(408, "efgh")}, {408, block(0, "ij")}}, 400, 10,
       "abcdefghij", false},
      {"link not followed once the size is reached", 8, {{400, block(0xFFFFFFF0, "abcd")}}, 400,
       4, "abcd", false},
      {"one byte more follows it", 8, {{400, block(0xFFFFFFF0, "abcd")}}, 400, 5, kEof, true},
      {"last block gives all that is left in one go", 8, {{400, block(0, "abcdefghijkl")}}, 400,
       12, "abcdefghijkl", false},
      {"last block running past the end", 8, {{400, block(0, "ab")}}, 400, 10, kEof, true},
      {"link past the end", 8, {{400, block(0x100000, "abcd")}}, 400, 10, kEof, true},
      {"revisiting blocks ends by the size", 8, {{400, block(400, "abcd")}}, 400, 10,
       "abcdabcdab", false},
      {"size beyond the container", 8, {{400, block(400, "abcd")}}, 400, 0xFFFFFFFF, kEof, true},
      {"size 0 reads nothing", 8, {}, 0xFFFFFFF0, 0, "", false},
      {"block size 4: links carry nothing", 4,
       {{400, block(404)}, {404, block(408)}, {408, block(0, "xyz")}}, 400, 3, "xyz", false},
      {"block size 4: a block linking to itself", 4, {{400, block(400)}}, 400, 3,
       "Corruption detected: DAT block chain starting at offset 400 loops back to offset 400", true},
      {"block size 4: a loop after a tail", 4,
       {{400, block(404)}, {404, block(408)}, {408, block(412)}, {412, block(404)}}, 400, 3,
       "Corruption detected: DAT block chain starting at offset 400 loops back to offset 4", true},
      {"block size 2: the first block takes everything", 2,
       {{400, block(0xFFFFFFF0, "abcdef")}}, 400, 6, "abcdef", false},
      {"block size 0 alike", 0, {{400, block(400, "abcdef")}}, 400, 6, "abcdef", false},
  };
  for (const ChainCase& c : cases) {
    // Root offset 0 keeps open from reading any directory, so each chain is read only by the call
    // below.
    auto db = open_bytes(hand_made(c.block_size, 0, c.blocks));
    ASSERT_TRUE(db) << c.name;
    auto data = db->read_file_data(c.offset, c.size);
    if (c.fails) {
      EXPECT_THAT(error_text(data), HasSubstr(c.expected)) << c.name;
    } else {
      ASSERT_TRUE(data) << c.name << ": " << data.error().to_string();
      EXPECT_EQ(std::string(data->begin(), data->end()), c.expected) << c.name;
    }
  }
}

// A node whose first `fan_out` branches all lead to the next node, `depth`
// levels deep: 2^depth paths through `depth` nodes.
Bytes fanned_directory(uint32_t depth, uint32_t fan_out) {
  // Levels sit at 2048, 4096 and onward, with the root at 2048. With depth 40 and fan-out 2 the
  // paths double at each level, far beyond what the file could hold as distinct nodes.
  std::map<uint32_t, Bytes> placed;
  constexpr uint32_t kBlock = 2048;
  for (uint32_t level = 0; level < depth; ++level) {
    const uint32_t offset = kBlock * (level + 1);
    std::array<uint32_t, kDatNodeBranches> branches{};
    if (level + 1 < depth) {
      for (uint32_t b = 0; b < fan_out; ++b) branches[b] = offset + kBlock;
    }
    const DatFileEntry entry{0, level, 0, 0, 0, 0};
    ByteWriter w;
    // A leading link of 0 makes each node a last block, read whole from its offset.
    w.u32(0).bytes(encode_dat_node(branches, std::span(&entry, 1), fan_out - 1));
    placed[offset] = w.take();
  }
  return hand_made(kBlock, kBlock, placed);
}

TEST_F(DatDatabaseTest, DirectoryGuardsEndTheOpen) {
  struct GuardCase {
    const char* name;
    Bytes container;
    const char* expected;
  };
  auto built = [](uint32_t count, auto&& adjust) {
    DatBuildOptions options;
    adjust(options);
    return build_dat(make_files(count, options.block_size), options);
  };
  // A cycle names the node at 512, whether the root leaf lists itself or a leaf three levels down
  // points back. Shared children too many for the file end in a "reaches node" corruption.
  const std::vector<GuardCase> cases = {
      {"root leaf listing itself as a child",
       built(5, [](DatBuildOptions& o) { o.directory_cycle = true; }),
       "Corruption detected: DAT directory node at offset 512 is its own descendant"},
      {"leaf three levels down pointing at the root",
       built(5000, [](DatBuildOptions& o) { o.directory_cycle = true; }),
       "Corruption detected: DAT directory node at offset 512 is its own descendant"},
      {"node chain looping with block size 4",
       hand_made(4, 400, {{400, block(400)}, {4000, block(0)}}),
       "Corruption detected: DAT block chain starting at offset 400 loops back to offset 400"},
      {"shared children multiplying beyond the file", fanned_directory(40, 2),
       "Corruption detected: DAT directory reaches node at offset"},
      {"root beyond the end",
       built(5, [](DatBuildOptions& o) { o.root_offset = 0xFFFFFF00; }),
       "IO error: failed to fill whole buffer"},
  };
  for (const GuardCase& c : cases) {
    auto db = open_bytes(c.container);
    ASSERT_FALSE(db) << c.name;
    EXPECT_THAT(db.error().to_string(), HasSubstr(c.expected)) << c.name;
  }
  // The same shared children within what the file can hold read as a tree.
  auto shared = open_bytes(fanned_directory(2, 2));
  ASSERT_TRUE(shared) << shared.error().to_string();
  // Here the second node is reached through both branches, yet the directory holds two entries.
  EXPECT_EQ(shared->files().size(), 2u);
}

TEST_F(DatDatabaseTest, BrokenFilesFailAloneAndLeaveTheDatabaseUsable) {
  std::vector<DatBuildFile> files = make_files(20, 256);
  const uint32_t too_long = files[3].id;
  const uint32_t looping = files[4].id;  // two blocks, the second nearly empty
  DatBuildOptions options;
  // too_long is declared far past the end of the container; looping declares 1000 bytes for a
  // 253-byte file.
  options.declared_sizes = {{too_long, 0xFFFFFFF0}, {looping, 1000}};
  options.looping_chains = {looping};
  auto db = open_bytes(build_dat(files, options));
  ASSERT_TRUE(db) << db.error().to_string();

  EXPECT_EQ(error_text(db->get_file(too_long)), "IO error: failed to fill whole buffer");
  // The loop runs until the declared size is gathered, padding included.
  ASSERT_EQ(files[4].data.size(), 253u);
  Bytes round(files[4].data.begin(), files[4].data.begin() + 252);
  round.insert(round.end(), files[4].data.begin() + 252, files[4].data.end());
  // round is the file's 253 bytes followed by zeros up to two blocks' payload, 504 bytes, and the
  // looping chain repeats it until 1000 bytes are gathered.
  round.resize(2 * 252, 0);
  Bytes expected;
  while (expected.size() < 1000) expected.insert(expected.end(), round.begin(), round.end());
  expected.resize(1000);
  auto data = db->get_file(looping);
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(*data, expected);

  files.erase(files.begin() + 3, files.begin() + 5);
  // With the two broken files removed, every other file still reads back after those failures.
  for (const DatBuildFile& file : files) EXPECT_EQ(db->get_file(file.id), file.data);

  DatBuildOptions tiny_blocks;
  tiny_blocks.block_size = 4;
  tiny_blocks.looping_chains = {looping};
  auto tiny = open_bytes(build_dat(make_files(20, 4), tiny_blocks));
  ASSERT_TRUE(tiny) << tiny.error().to_string();
  // With 4-byte blocks the loop carries no payload, so it is reported as corruption instead of
  // being repeated.
  EXPECT_THAT(error_text(tiny->get_file(looping)),
              HasSubstr("Corruption detected: DAT block chain starting at offset"));
  EXPECT_TRUE(tiny->get_file(files[0].id));
}

}  // namespace
}  // namespace mosaicor
