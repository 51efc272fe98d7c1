/*
 * Keeps the shard and link-directory stamps of an output directory and stores them as a
 * checksummed binary file. A stamp hashes a file's device, inode, mode, size and modification and
 * change times, with 0 kept to mean no stamp. The constructor and decode both leave shards sorted
 * by key and then build a prefix table, so a shard lookup searches only the keys sharing its first
 * two bytes. decode checks the checksum, magic, version, counts, shard order and length before it
 * accepts a file.
 */
#include "bake/file_stamps.h"


#include <algorithm>
#include <cstring>

#include "common/byte_cursor.h"
#include "common/byte_writer.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

// "MOSAICOR-STAMPS" and a format version; the file ends with the CRC-32 of
// everything before it.
constexpr std::string_view kMagic = "MOSAICOR-STAMPS\n";
constexpr uint32_t kVersion = 1;
// A shard record is a 16-byte key followed by an 8-byte stamp.
constexpr size_t kShardRecord = 16 + 8;
// One slot for each value of a key's first two bytes.
constexpr size_t kPrefixes = size_t{1} << 16;

uint64_t mix(uint64_t hash, uint64_t value) {
  // splitmix64's finaliser over the running value.
  hash ^= value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  hash = (hash ^ (hash >> 30)) * 0xBF58476D1CE4E5B9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94D049BB133111EBULL;
  return hash ^ (hash >> 31);
}

// The key's first two bytes as a big-endian number, so bytes 0x12 then 0x34 give 0x1234; keys
// sorted bytewise are therefore grouped by this prefix.
uint32_t prefix_of(const DigestPrefix& key) { return (uint32_t{key[0]} << 8) | key[1]; }

}  // namespace

uint64_t status_stamp(const struct stat& st) {
  // Only directories and regular files with exactly one name are stamped; anything else gets 0,
  // which no stored stamp equals.
  const bool vouchable = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (!vouchable) return 0;
  uint64_t hash = 0;
  for (const uint64_t field :
       {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_mode), static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec),
        static_cast<uint64_t>(st.st_ctim.tv_sec), static_cast<uint64_t>(st.st_ctim.tv_nsec)}) {
    hash = mix(hash, field);
  }
  // A hash that comes out 0 becomes 1, keeping 0 free to mean no stamp.
  return hash == 0 ? 1 : hash;
}

void LinksDigest::add(std::string_view name, std::string_view target) {
  // Both end in a zero byte, which neither holds, so no two lists of links
  // run together into the same text.
  stream_.update(name);
  stream_.update(std::string_view("\0", 1));
  stream_.update(target);
  stream_.update(std::string_view("\0", 1));
}

FileStamps::FileStamps(std::vector<ShardStamp> shards, std::vector<LinkDirStamp> link_dirs)
    : shards_(std::move(shards)), link_dirs_(std::move(link_dirs)) {
  // Sorted by key so index() can bound each prefix's range and shard() can binary-search it.
  std::sort(shards_.begin(), shards_.end(),
            [](const ShardStamp& a, const ShardStamp& b) { return a.key < b.key; });
  // Each shard is stamped once per bake; should a key come twice, one stays.
  shards_.erase(std::unique(shards_.begin(), shards_.end(),
                            [](const ShardStamp& a, const ShardStamp& b) { return a.key == b.key; }),
                shards_.end());
  std::sort(link_dirs_.begin(), link_dirs_.end(),
            [](const LinkDirStamp& a, const LinkDirStamp& b) { return a.name < b.name; });
  index();
}

void FileStamps::index() {
  // Counting-sort starts: each shard adds one to the slot after its prefix, then a running sum
  // turns counts into starts. With two keys of prefix 0x0001 and one of 0x0003, starts_[1..4]
  // become 0, 2, 2, 3, so prefix 1 spans [0, 2) and prefix 3 spans [2, 3).
  starts_.assign(kPrefixes + 1, 0);
  for (const ShardStamp& shard : shards_) ++starts_[prefix_of(shard.key) + 1];
  for (size_t i = 1; i <= kPrefixes; ++i) starts_[i] += starts_[i - 1];
}

std::expected<FileStamps, std::string> FileStamps::decode(std::span<const uint8_t> bytes) {
  // The smallest file: magic, version, shard count, directory count and CRC, with no records.
  if (bytes.size() < kMagic.size() + 4 + 8 + 4 + 4) return std::unexpected("too short");
  const std::span<const uint8_t> body = bytes.first(bytes.size() - 4);
  ByteCursor trailer(bytes.last(4));
  // The checksum is tested before any field is parsed, so a damaged file is rejected here.
  if (*trailer.read<uint32_t>() != crc32(body)) return std::unexpected("checksum mismatch");

  ByteCursor in(body);
  auto fail = [](const char* what) { return std::unexpected(std::string(what)); };
  auto magic = in.bytes(kMagic.size());
  if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) {
    return fail("not a stamps file");
  }
  auto version = in.read<uint32_t>();
  if (!version || *version != kVersion) return fail("unknown version");
  auto shard_count = in.read<uint64_t>();
  // The count is bounded by what the remaining bytes can hold at 24 bytes a record before anything
  // is allocated.
  if (!shard_count || *shard_count > in.remaining() / kShardRecord) return fail("bad shard count");

  FileStamps stamps;
  stamps.shards_.resize(*shard_count);
  for (ShardStamp& shard : stamps.shards_) {
    const auto key = *in.bytes(shard.key.size());
    std::memcpy(shard.key.data(), key.data(), key.size());
    shard.stamp = *in.read<uint64_t>();
  }
  // Keys must rise strictly, which also rules out duplicates; index() and shard() depend on this
  // order.
  for (size_t i = 1; i < stamps.shards_.size(); ++i) {
    if (!(stamps.shards_[i - 1].key < stamps.shards_[i].key)) return fail("shards out of order");
  }
  auto dir_count = in.read<uint32_t>();
  // A directory record is at least its name's length, a stamp and a digest.
  if (!dir_count || *dir_count > in.remaining() / (2 + 8 + 32)) return fail("bad directory count");
  stamps.link_dirs_.resize(*dir_count);
  for (LinkDirStamp& dir : stamps.link_dirs_) {
    auto length = in.read<uint16_t>();
    if (!length) return fail("truncated");
    auto name = in.bytes(*length);
    auto stamp = in.read<uint64_t>();
    // The links digest has a fixed size, so its length is not stored.
    auto links = in.bytes(dir.links.size());
    if (!name || !stamp || !links) return fail("truncated");
    dir.name.assign(reinterpret_cast<const char*>(name->data()), name->size());
    dir.stamp = *stamp;
    std::memcpy(dir.links.data(), links->data(), links->size());
  }
  // Bytes left before the CRC mean the layout is not the one encode writes.
  if (in.remaining() != 0) return fail("trailing bytes");
  // The prefix table is not stored, so it is rebuilt from the decoded shards.
  stamps.index();
  return stamps;
}

std::vector<uint8_t> FileStamps::encode() const {
  // The capacity is an estimate; fields go out in the order decode reads them.
  ByteWriter out(kMagic.size() + 16 + shards_.size() * kShardRecord + link_dirs_.size() * 64);
  out.text(kMagic).u32(kVersion).u64(shards_.size());
  for (const ShardStamp& shard : shards_) out.bytes(shard.key).u64(shard.stamp);
  out.u32(static_cast<uint32_t>(link_dirs_.size()));
  for (const LinkDirStamp& dir : link_dirs_) {
    out.u16(static_cast<uint16_t>(dir.name.size())).text(dir.name).u64(dir.stamp).bytes(dir.links);
  }
  // The CRC covers every byte written so far and is appended last, where decode looks for it.
  const uint32_t crc = crc32(out.buffer());
  out.u32(crc);
  return out.take();
}

uint64_t FileStamps::shard(const DigestPrefix& key) const {
  // Covers a default-built or dropped set, whose starts_ is empty.
  if (shards_.empty()) return 0;
  const uint32_t prefix = prefix_of(key);
  const auto first = shards_.begin() + starts_[prefix];
  const auto last = shards_.begin() + starts_[prefix + 1];
  // Only the keys sharing the first two bytes are searched.
  const auto it = std::lower_bound(first, last, key, [](const ShardStamp& shard, auto k) {
    return std::memcmp(shard.key.data(), k.data(), shard.key.size()) < 0;
  });
  if (it == last || std::memcmp(it->key.data(), key.data(), key.size()) != 0) return 0;
  return it->stamp;
}

const LinkDirStamp* FileStamps::link_dir(std::string_view name) const {
  // A linear scan by name, so it does not depend on the order of link_dirs_.
  for (const LinkDirStamp& dir : link_dirs_) {
    if (dir.name == name) return &dir;
  }
  return nullptr;
}

}  // namespace mosaicor
