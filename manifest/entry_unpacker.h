#ifndef MOSAICOR_MANIFEST_ENTRY_UNPACKER_H_
#define MOSAICOR_MANIFEST_ENTRY_UNPACKER_H_

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest/digest.h"
#include "manifest/pack_format.h"

namespace mosaicor {

// Where an entry's uncompressed bytes go as they are produced, in pieces of
// at most kUnpackPieceSize bytes; an error stops the entry.
using UnpackSink = std::function<std::expected<void, std::string>(std::span<const uint8_t>)>;

// The largest piece an unpacker hands on, and so the most it holds of the
// uncompressed bytes at any time.
inline constexpr size_t kUnpackPieceSize = 256 * 1024;

// Unpacks one pack entry while its stored bytes arrive, in pieces of any
// size: decompresses them, digests what they yield and hands it on, so an
// entry costs a fixed amount of memory whatever size it claims. The sink
// sees bytes before the entry is verified: only finish() says they were
// the entry's. An entry that claims more than the caps of
// check_entry_claims is refused before anything is decompressed.
class EntryUnpacker {
 public:
  EntryUnpacker(const PackEntry& entry, UnpackSink sink);
  ~EntryUnpacker();
  EntryUnpacker(const EntryUnpacker&) = delete;
  EntryUnpacker& operator=(const EntryUnpacker&) = delete;

  // The next stored bytes. Refused: bytes beyond the stored length, a
  // damaged frame, a frame that yields more than the entry's size.
  std::expected<void, std::string> feed(std::span<const uint8_t> stored);

  // After the last stored bytes: the entry is whole, of its size and digest.
  std::expected<void, std::string> finish();

 private:
  std::expected<void, std::string> fail(std::string text);
  std::expected<void, std::string> hand_on(std::span<const uint8_t> bytes);

  PackEntry entry_;
  UnpackSink sink_;
  std::optional<std::string> error_;
  uint64_t stored_seen_ = 0;
  uint64_t produced_ = 0;
  size_t frame_left_ = 1;  // what zstd still expects of the frame; 0 once it is whole
  void* context_ = nullptr;  // ZSTD_DCtx*
  std::vector<uint8_t> piece_;
  Sha256Stream digest_;
};

// Unpacks every entry of a pack while the pack's bytes stream past in order
// from its first byte, one unpacker at a time, and says how each entry
// fared; the unpacked bytes are verified and dropped. The header's bytes are
// kept for a look at them.
class PackEntryStream {
 public:
  using Verdict = std::function<void(const PackEntry&, std::expected<void, std::string>)>;
  // `entries` in offset order, as a pack's index lists them; it must
  // outlive the stream.
  PackEntryStream(std::span<const PackEntry> entries, Verdict verdict);

  // The pack's next bytes.
  void feed(std::span<const uint8_t> bytes);
  // The first kPackHeaderSize bytes fed (fewer when fewer came).
  std::span<const uint8_t> header() const { return std::span(header_).first(header_size_); }

 private:
  // Starts the entry that begins where the stream is, judging empty ones
  // at once.
  void start_due();
  void judge(std::expected<void, std::string> result);

  std::span<const PackEntry> entries_;
  Verdict verdict_;
  size_t next_ = 0;  // the entry being unpacked, or the next to start
  uint64_t position_ = 0;
  std::optional<EntryUnpacker> current_;
  bool current_failed_ = false;
  std::array<uint8_t, kPackHeaderSize> header_{};
  size_t header_size_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_ENTRY_UNPACKER_H_
