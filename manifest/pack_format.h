#ifndef MOSAICOR_MANIFEST_PACK_FORMAT_H_
#define MOSAICOR_MANIFEST_PACK_FORMAT_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.h"

namespace mosaicor {

// A schema 3 pack: many resources in one immutable file, each read alone by
// a byte range.
//
// Layout, little-endian:
//   header:  "QMPK", version 1 (u8), 0 (3 bytes)
//   entries: each entry's stored bytes, back to back
//   index:   per entry, in offset order: digest (16 bytes), offset (u64),
//            stored length (u32), size (u32), codec (u8)
//   footer:  index offset (u64), entry count (u32),
//            CRC-32 of the index and of the footer's first 12 bytes (u32),
//            "KPMQ"
// The footer has a fixed size, so a reader fetches it alone first and knows
// how many index bytes to expect before it asks for them.
inline constexpr std::string_view kPackMagic = "QMPK";
inline constexpr std::string_view kPackTrailerMagic = "KPMQ";
inline constexpr uint8_t kPackVersion = 1;
inline constexpr size_t kPackHeaderSize = 8;
inline constexpr size_t kPackIndexEntrySize = 33;
inline constexpr size_t kPackFooterSize = 20;

// The target size of a pack; a pack is closed once it reaches it, so one
// large resource can make a pack larger.
inline constexpr uint64_t kDefaultPackSize = 4ull << 20;
// The most bytes one resource may have in a pack, and the most a reader
// unpacks for one entry; docs/pack-format.md gives the reason for the figure.
inline constexpr uint32_t kMaxPackEntrySize = uint32_t{256} << 20;
// The most stored bytes such an entry can need: zstd's bound for a frame of
// kMaxPackEntrySize bytes.
inline constexpr uint64_t kMaxPackEntryStoredLength = kMaxPackEntrySize + (kMaxPackEntrySize >> 8);

// Refuses an entry (of an index or a catalog) that claims more than these
// caps, with the reason; what a reader checks before it fetches or
// decompresses anything of the entry.
std::expected<void, std::string> check_entry_claims(uint64_t size, uint64_t stored_length);

// The default zstd level of pack entries.
inline constexpr int kDefaultPackCompressionLevel = 9;

enum class PackCodec : uint8_t { kRaw = 0, kZstd = 1 };

// "raw" or "zstd".
std::string_view codec_name(PackCodec codec);

// Where one resource lies in its pack and how it is stored. Its identity is
// the digest of the uncompressed bytes.
struct PackEntry {
  DigestPrefix digest{};
  uint64_t offset = 0;
  uint32_t stored_length = 0;
  uint32_t size = 0;
  PackCodec codec = PackCodec::kRaw;

  uint64_t end() const { return offset + stored_length; }
  bool operator==(const PackEntry&) const = default;
};

// A resource as a pack stores it: one zstd frame, or the bytes themselves
// when compressing does not make them smaller.
struct StoredBytes {
  PackCodec codec = PackCodec::kRaw;
  std::vector<uint8_t> bytes;
};

// Compresses resources for a pack at one zstd level. Its context and
// scratch buffer are allocated once, sized for the largest the level needs,
// and reused for every resource: nothing is allocated or given back to the
// system per resource.
class EntryCompressor {
 public:
  explicit EntryCompressor(int level);
  ~EntryCompressor();
  EntryCompressor(const EntryCompressor&) = delete;
  EntryCompressor& operator=(const EntryCompressor&) = delete;

  // The stored form of `bytes`; the error is zstd's own text.
  std::expected<StoredBytes, std::string> store(std::span<const uint8_t> bytes);
  // Appends the stored form of `bytes` to `out` and says which it is.
  std::expected<PackCodec, std::string> store_into(std::span<const uint8_t> bytes,
                                                   std::vector<uint8_t>& out);

 private:
  int level_;
  // The context lives in it; left unwritten, so that only the part the
  // inputs really use is ever backed by memory.
  std::unique_ptr<uint64_t[]> workspace_;
  void* context_ = nullptr;
  std::vector<uint8_t> frame_;
};

// The same with a context of its own, for a single resource.
std::expected<StoredBytes, std::string> store_bytes(std::span<const uint8_t> bytes, int level);

// Builds one pack in memory, entry by entry.
class PackWriter {
 public:
  PackWriter();

  // Appends a resource already in its stored form; `size` is the length of
  // its uncompressed bytes. The entry is returned with its offset.
  PackEntry add(const DigestPrefix& digest, uint32_t size, PackCodec codec,
                std::span<const uint8_t> stored);

  // The bytes so far (header and entries), without the index.
  uint64_t size() const { return bytes_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<PackEntry>& entries() const { return entries_; }

  // The whole file: header, entries, index and footer. The writer starts
  // over with an empty pack.
  std::vector<uint8_t> finish();
  // The same into `file`, whose memory the writer keeps for its next pack.
  void finish_into(std::vector<uint8_t>& file);

 private:
  void start();

  std::vector<uint8_t> bytes_;
  std::vector<PackEntry> entries_;
};

// What the fixed-size footer says.
struct PackFooter {
  uint64_t index_offset = 0;
  uint32_t entry_count = 0;
  uint32_t crc = 0;

  // The bytes from the index's start to the end of the file.
  uint64_t tail_size() const { return uint64_t{entry_count} * kPackIndexEntrySize + kPackFooterSize; }
};

// Decodes the last kPackFooterSize bytes of a pack of `file_size` bytes.
// Refused: a wrong trailer magic, and an index that would not fit between
// the header and the footer.
std::expected<PackFooter, std::string> decode_pack_footer(std::span<const uint8_t> footer,
                                                          uint64_t file_size);

// Decodes the index from `tail` (the last footer.tail_size() bytes of the
// pack). Refused: a CRC that does not match, and entries that are not in
// offset order, overlap, lie outside the entry area or carry an unknown codec
// or a raw length other than their size.
std::expected<std::vector<PackEntry>, std::string> decode_pack_index(
    std::span<const uint8_t> tail, const PackFooter& footer);

// Refuses the first kPackHeaderSize bytes of a pack when they are not a
// header this reader knows: a wrong magic or an unknown version.
std::expected<void, std::string> check_pack_header(std::span<const uint8_t> header);

// Decodes the index of a whole pack file held in memory, header included.
std::expected<std::vector<PackEntry>, std::string> decode_pack(std::span<const uint8_t> file);

// The uncompressed bytes of `entry` from its stored bytes, verified against
// the entry's size and digest, for entries a caller means to hold whole
// (EntryUnpacker streams them). Output grows with what the frame really
// yields, never beyond the size the entry claims; an entry that claims more
// than kMaxPackEntrySize is refused before anything is decompressed.
std::expected<std::vector<uint8_t>, std::string> unpack_entry(const PackEntry& entry,
                                                              std::span<const uint8_t> stored);

// The pack's name on disk: packs/{h}.pack, where h is the 32 hex digits of
// the first 16 bytes of the SHA-256 of the whole file.
std::string pack_digest_hex(std::span<const uint8_t> file);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_PACK_FORMAT_H_
