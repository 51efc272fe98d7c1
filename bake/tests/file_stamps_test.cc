// The stamps a bake keeps of what it knew to be right: what moves a stamp,
// and a stamps file read back, damaged or forged.
#include "bake/file_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/byte_writer.h"
#include "common/testing/every_cut.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link is stamped as itself and not as its target. It uses EXPECT
// because gtest's ASSERT cannot appear in a function that returns a value.
uint64_t stamp_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return status_stamp(st);
}

// Builds a 16-byte key from three bytes with the rest zero. Keys can then share their first two
// bytes and differ only in the last, as the lookups below need.
DigestPrefix key_of(uint8_t first, uint8_t second, uint8_t last) {
  DigestPrefix key{};
  key[0] = first;
  key[1] = second;
  key[15] = last;
  return key;
}

// A freshly written regular file has a non-zero stamp, and reading it twice unchanged gives the
// same value.
TEST(FileStampsTest, EveryChangeToAFileOrItsDirectoryMovesItsStamp) {
  TempDir dir;
  const fs::path file = dir.path() / "shard.bin";
  write_file(file.string(), "the shard's bytes");
  const uint64_t written = stamp_at(file);
  ASSERT_NE(written, 0u);
  EXPECT_EQ(stamp_at(file), written);

  // The same length written in place, with the old modification time put
  // back: the change time still moves.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_file(file.string(), "THE shard's bytes");
  // With access and modification times put back and the length unchanged, only something else in
  // the file's status, such as the change time, can move the stamp.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_NE(stamp_at(file), written);

  // A second name leaves a file without a stamp, whatever it holds.
  fs::create_hard_link(file, dir.path() / "other.bin");
  // A link count of two gives a stamp of 0. After the second name is removed the stamp is non-zero
  // again, but it is not compared to `written`, because the change time has moved.
  EXPECT_EQ(stamp_at(file), 0u);
  fs::remove(dir.path() / "other.bin");
  EXPECT_NE(stamp_at(file), 0u);

  // Links and FIFOs have none; a directory's moves with its entries.
  fs::create_symlink("shard.bin", dir.path() / "link.bin");
  // lstat sees the link itself, so a symbolic link's stamp is 0 even though its target, shard.bin,
  // has one.
  EXPECT_EQ(stamp_at(dir.path() / "link.bin"), 0u);
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(stamp_at(dir.path() / "fifo"), 0u);
  const uint64_t listing = stamp_at(dir.path());
  ASSERT_NE(listing, 0u);
  fs::rename(dir.path() / "link.bin", dir.path() / "renamed.bin");
  // Renaming an entry changes the directory's stamp.
  EXPECT_NE(stamp_at(dir.path()), listing);
}

TEST(FileStampsTest, WhatIsEncodedIsFoundAgainAndNothingElse) {
  LinksDigest digest;
  digest.add("0x01000001.bin", "../ab/ab.bin");
  const LinkDirStamp portal{"eor-portal", 7, digest.finish()};
  // Shards are passed out of key order. Two keys share the bytes 0xAB 0x01 and differ only at the
  // last byte, so lookups must compare whole keys. Absent keys, including ones that differ in a
  // single byte, answer 0.
  const FileStamps stamps({{key_of(0xAB, 0x01, 1), 11}, {key_of(0x00, 0x00, 2), 22},
                           {key_of(0xAB, 0x01, 0), 33}, {key_of(0xFF, 0xFF, 9), 44}},
                          {portal});
  const std::vector<uint8_t> bytes = stamps.encode();
  auto decoded = FileStamps::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  // Each check runs on both the original and the decoded stamps, so both must answer alike.
  for (const FileStamps* s : {&stamps, static_cast<const FileStamps*>(&*decoded)}) {
    EXPECT_EQ(s->shard_count(), 4u);
    EXPECT_EQ(s->shard(key_of(0xAB, 0x01, 1)), 11u);
    EXPECT_EQ(s->shard(key_of(0x00, 0x00, 2)), 22u);
    EXPECT_EQ(s->shard(key_of(0xAB, 0x01, 0)), 33u);
    EXPECT_EQ(s->shard(key_of(0xFF, 0xFF, 9)), 44u);
    EXPECT_EQ(s->shard(key_of(0xAB, 0x01, 2)), 0u);
    EXPECT_EQ(s->shard(key_of(0xAB, 0x02, 1)), 0u);
    ASSERT_NE(s->link_dir("eor-portal"), nullptr);
    EXPECT_EQ(*s->link_dir("eor-portal"), portal);
    EXPECT_EQ(s->link_dir("eor-cell"), nullptr);
  }
  // Re-encoding the decoded stamps must reproduce the bytes exactly.
  EXPECT_EQ(decoded->encode(), bytes);
  // A default-constructed FileStamps holds no shards and answers 0 for any key.
  EXPECT_EQ(FileStamps().shard(key_of(0, 0, 0)), 0u);
}

// Both lists concatenate to the same characters, "0x1.bin../a0x2.bin../b". Different digests show
// that each name and target is delimited, not simply joined.
TEST(FileStampsTest, LinkListsThatRunTogetherDigestApart) {
  LinksDigest one, other;
  one.add("0x1.bin", "../a");
  one.add("0x2.bin", "../b");
  other.add("0x1.bin", "../a0x2.bin");
  other.add("", "../b");
  EXPECT_NE(one.finish(), other.finish());
}

TEST(FileStampsTest, DamagedOrForgedFilesAreRefusedWithoutOverAllocating) {
  const FileStamps stamps({{key_of(1, 2, 3), 5}, {key_of(4, 5, 6), 6}},
                          {{"eor-cell", 9, Sha256Digest{}}});
  const std::vector<uint8_t> good = stamps.encode();
  // Every truncation must fail to decode, and so must every single-bit flip below.
  expect_every_prefix_fails(good, [](std::span<const uint8_t> bytes) {
    return FileStamps::decode(bytes);
  });
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> flipped = good;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(FileStamps::decode(flipped)) << at;
  }

  // Well-formed but wrong inside, each with a valid checksum.
  struct Case {
    const char* name;
    uint64_t shard_count;
    std::vector<DigestPrefix> keys;
    const char* error;
  };
  const Case cases[] = {
      {"a count beyond the file", uint64_t{1} << 60, {}, "bad shard count"},
      {"keys out of order", 2, {key_of(4, 5, 6), key_of(1, 2, 3)}, "shards out of order"},
      {"a key twice", 2, {key_of(1, 2, 3), key_of(1, 2, 3)}, "shards out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter body;
    // The layout written here: the magic text, u32 1, a u64 shard count, each key with a u64
    // stamp, then u32 0. The CRC32 of all those bytes is appended after them.
    body.text("MOSAICOR-STAMPS\n").u32(1).u64(c.shard_count);
    for (const DigestPrefix& key : c.keys) body.bytes(key).u64(1);
    body.u32(0);
    std::vector<uint8_t> bytes = body.take();
    const uint32_t crc =
        crc32(bytes);
    ByteWriter tail;
    tail.u32(crc);
    bytes.insert(bytes.end(), tail.buffer().begin(), tail.buffer().end());
    auto decoded = FileStamps::decode(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

}  // namespace
}  // namespace mosaicor
