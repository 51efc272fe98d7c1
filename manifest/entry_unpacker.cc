/*
 * Unpacks and verifies pack entries as their bytes stream in. EntryUnpacker passes raw bytes
 * through or decompresses them with zstd, then counts, digests and hands on what results. finish()
 * checks stored length, frame end, size and digest, and a recorded error is returned by every
 * later call. PackEntryStream follows its position in the whole pack, starts an unpacker at each
 * entry's offset, drops header and gap bytes, and reports entries to the verdict callback.
 */
#include "manifest/entry_unpacker.h"

#include <algorithm>

#include <fmt/format.h>
#include <zstd.h>

namespace mosaicor {

EntryUnpacker::EntryUnpacker(const PackEntry& entry, UnpackSink sink)
    : entry_(entry), sink_(std::move(sink)) {
  // Claims are checked before a context or buffer is made; a refusal is kept in error_, so feed
  // and finish return it.
  if (auto claims = check_entry_claims(entry.size, entry.stored_length); !claims) {
    error_ = std::move(claims.error());
    return;
  }
  if (entry.codec == PackCodec::kRaw) return;
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr) {
    error_ = "zstd: out of memory";
    return;
  }
  // No larger than the entry: a pack of many small entries costs no more.
  piece_.resize(std::max<size_t>(1, std::min<size_t>(kUnpackPieceSize, entry.size)));
}

// ZSTD_freeDCtx accepts null, which is what raw entries leave in context_.
EntryUnpacker::~EntryUnpacker() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context_)); }

std::expected<void, std::string> EntryUnpacker::fail(std::string text) {
  error_ = std::move(text);
  return std::unexpected(*error_);
}

// produced_ never exceeds the size, so the subtraction cannot wrap: with size 100 and 90 produced,
// a 20-byte piece is refused. The digest takes the bytes before the sink does.
std::expected<void, std::string> EntryUnpacker::hand_on(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > entry_.size - produced_) {
    return fail(fmt::format("the frame yields more than the {} bytes the index says", entry_.size));
  }
  produced_ += bytes.size();
  digest_.update(bytes);
  if (auto handed = sink_(bytes); !handed) return fail(std::move(handed.error()));
  return {};
}

std::expected<void, std::string> EntryUnpacker::feed(std::span<const uint8_t> stored) {
  if (error_) return std::unexpected(*error_);
  if (stored.size() > entry_.stored_length - stored_seen_) {
    return fail(fmt::format("more than the {} stored bytes the index says", entry_.stored_length));
  }
  stored_seen_ += stored.size();
  // Split into pieces of at most kUnpackPieceSize, the most the sink may be handed at once.
  if (entry_.codec == PackCodec::kRaw) {
    while (!stored.empty()) {
      const size_t piece = std::min(stored.size(), kUnpackPieceSize);
      if (auto handed = hand_on(stored.first(piece)); !handed) return handed;
      stored = stored.subspan(piece);
    }
    return {};
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  // Until zstd has taken every byte and has no output left to give.
  for (bool full = true; in.pos < in.size || full;) {
    if (frame_left_ == 0) {
      if (in.pos == in.size) break;
      // Counts the stored bytes up to where zstd stopped. With 100 listed and all fed, stopping 10
      // short reports 10 bytes after the frame.
      const uint64_t consumed = stored_seen_ - (in.size - in.pos);
      return fail(fmt::format("{} bytes follow the zstd frame", entry_.stored_length - consumed));
    }
    ZSTD_outBuffer out{piece_.data(), piece_.size(), 0};
    frame_left_ = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(context_), &out, &in);
    if (ZSTD_isError(frame_left_)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(frame_left_)));
    // A full output buffer may mean zstd holds more output, so the loop goes on even when the
    // input is used up.
    full = out.pos == out.size;
    if (auto handed = hand_on(std::span(piece_).first(out.pos)); !handed) return handed;
  }
  return {};
}

std::expected<void, std::string> EntryUnpacker::finish() {
  if (error_) return std::unexpected(*error_);
  if (stored_seen_ != entry_.stored_length) {
    return fail(fmt::format("{} bytes stored, but the index says {}", stored_seen_,
                            entry_.stored_length));
  }
  if (entry_.codec == PackCodec::kZstd && frame_left_ != 0) {
    return fail("zstd: the frame is cut short");
  }
  if (produced_ != entry_.size) {
    return fail(fmt::format("{} bytes unpacked, but the index says {}", produced_, entry_.size));
  }
  const Sha256Digest digest = digest_.finish();
  // The listed 16-byte prefix is compared with the start of the full digest.
  if (!std::equal(entry_.digest.begin(), entry_.digest.end(), digest.begin())) {
    return fail(fmt::format("digest {} of the unpacked bytes is not the listed {}",
                            hex_lower(std::span(digest).first(16)), hex_encode_16(entry_.digest)));
  }
  return {};
}

PackEntryStream::PackEntryStream(std::span<const PackEntry> entries, Verdict verdict)
    : entries_(entries), verdict_(std::move(verdict)) {}

void PackEntryStream::judge(std::expected<void, std::string> result) {
  verdict_(entries_[next_], std::move(result));
  current_.reset();
  ++next_;
}

// Loops because a zero-length entry is finished at once and the next entry may begin at the same
// offset.
void PackEntryStream::start_due() {
  while (!current_ && next_ < entries_.size() && entries_[next_].offset == position_) {
    // The sink drops the bytes; only their size and digest are checked.
    current_.emplace(entries_[next_], [](std::span<const uint8_t>) {
      return std::expected<void, std::string>();
    });
    current_failed_ = false;
    if (entries_[next_].stored_length == 0) judge(current_->finish());
  }
}

void PackEntryStream::feed(std::span<const uint8_t> bytes) {
  if (position_ < header_.size()) {
    const size_t n = std::min<size_t>(bytes.size(), header_.size() - position_);
    std::copy_n(bytes.begin(), n, header_.begin() + static_cast<ptrdiff_t>(position_));
    header_size_ = static_cast<size_t>(position_) + n;
  }
  while (true) {
    // Runs before the empty check so that entries starting at the end of the fed bytes, including
    // empty ones, start now.
    start_due();
    if (bytes.empty()) return;
    // The bytes up to the end of the current entry, or up to the next
    // entry's start (the header, or a gap).
    const uint64_t until = current_ ? entries_[next_].end()
                           : next_ < entries_.size() ? entries_[next_].offset
                                                     : UINT64_MAX;
    // At position 10, with an entry at 16 and 100 bytes fed, n is the 6-byte gap, and the next
    // turn starts the entry. After the last entry, until is UINT64_MAX, so the rest is dropped.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes.size(), until - position_));
    // A failed entry's later bytes are skipped, while position still advances so the next entry
    // lines up.
    if (current_ && !current_failed_) {
      if (auto fed = current_->feed(bytes.first(n)); !fed) {
        current_failed_ = true;
        verdict_(entries_[next_], std::unexpected(std::move(fed.error())));
      }
    }
    position_ += n;
    bytes = bytes.subspan(n);
    if (current_ && position_ == until) {
      // Its failure was reported when feed refused it, so it moves on without a second verdict.
      if (current_failed_) {
        current_.reset();
        ++next_;
      } else {
        judge(current_->finish());
      }
    }
  }
}

}  // namespace mosaicor
