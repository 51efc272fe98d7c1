/*
 * Builds, applies, encodes and decodes index patches. make_patch indexes the source by 16-byte
 * anchors and turns the target into copy and addition operations. apply_patch replays those
 * operations after checking the source digest, then checks the result's size and digest against
 * the patch. A delta wraps the head's patch with a pack table and page patch references sorted by
 * source digest. The encoders write fields in the order the readers expect, and the decoders run
 * through decode_whole, which refuses oversized input and bytes left over.
 */
#include "manifest/index_delta.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "common/byte_writer.h"
#include "common/leb128.h"
#include "common/record_reader.h"
#include "manifest/index_codec.h"

namespace mosaicor {
namespace {

using index_codec::count_of;
using index_codec::refused;

// Runs shorter than this are added rather than copied: a copy's word and
// offset would cost nearly as much, and anchors of this length keep the
// table of the source small.
constexpr size_t kAnchor = 16;
// An operation takes at least two bytes; a page patch's reference, a
// source digest and a page reference.
constexpr size_t kMinOpSize = 2;
// 16 bytes of source digest plus the least a page reference takes, 16 + 20 = 36; count_of uses it
// to refuse counts the remaining bytes cannot hold.
constexpr size_t kMinPagePatchSize = 16 + index_codec::kMinRefSize;

// Patches name their source and target by this prefix: the first 16 bytes of the SHA-256 of
// `bytes`.
DigestPrefix digest_prefix_of(std::span<const uint8_t> bytes) {
  const Sha256Digest digest = sha256(bytes);
  DigestPrefix out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

// Needs 16 readable bytes at `p`, read as two 8-byte words in host byte order. Different runs can
// share a key, so make_patch compares the bytes themselves before it copies.
uint64_t anchor_key(const uint8_t* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return a * 0x9E3779B97F4A7C15ull ^ b;
}

// The first number packs the kind in bit 0 (0 copy, 1 addition) and the length above it: word 40
// is a copy of 20 bytes, word 41 an addition of 20. `left` counts target bytes still unproduced,
// so no operation can overrun the target size.
ReadResult<PatchOp> read_op(ByteCursor& in, uint64_t& left) {
  RecordReader r(in, "operation");
  PatchOp op;
  uint64_t word = 0;
  r.field("length and kind", word, read_leb128);
  op.copy = (word & 1) == 0;
  op.length = word >> 1;
  if (r.ok() && op.length == 0) r.fail("an operation of no bytes");
  if (r.ok() && op.length > left) {
    r.fail(fmt::format("an operation of {} bytes where {} of the target are left", op.length, left));
  }
  if (op.copy) {
    r.field("source offset", op.source_offset, read_leb128);
    // Only guards the end offset against wrapping; apply_patch checks the copy against the real
    // source size.
    if (r.ok() && op.source_offset > UINT64_MAX - op.length) r.fail("a copy that passes 2^64");
  } else {
    r.bytes("bytes", op.length, op.bytes);
  }
  // Only an accepted operation uses up target bytes.
  if (r.ok()) left -= op.length;
  return r.finish(std::move(op));
}

// The target size is capped at kMaxObjectSize before it bounds the operations. After the list,
// `left` must be 0, so the lengths sum exactly to the size: size 100 with operations of 60 and 30
// leaves 10 and is refused.
ReadResult<IndexPatch> read_patch(ByteCursor& in) {
  RecordReader r(in, "patch");
  IndexPatch patch;
  uint64_t count = 0;
  r.field("source", patch.source, read_byte_array<16>)
      .field("target", patch.target, read_byte_array<16>)
      .field("target size", patch.target_size, read_leb128);
  if (r.ok() && patch.target_size > index_codec::kMaxObjectSize) {
    r.fail(fmt::format("a target of {} bytes, more than the {} an index object may have", patch.target_size,
                       index_codec::kMaxObjectSize));
  }
  r.field("operation count", count, count_of(kMinOpSize));
  uint64_t left = patch.target_size;
  r.list("operation", count, kMinOpSize, patch.ops, [&left](ByteCursor& c) { return read_op(c, left); });
  if (r.ok() && left != 0) {
    r.fail(fmt::format("the operations yield {} bytes, not the target's {}", patch.target_size - left,
                       patch.target_size));
  }
  return r.finish(std::move(patch));
}

// The reference's pack number must be below `pack_count`, the size of the delta's own pack table.
ReadResult<PagePatchRef> read_page_patch_ref(ByteCursor& in, size_t pack_count) {
  RecordReader r(in, "page patch");
  PagePatchRef ref;
  r.field("source", ref.source, read_byte_array<16>).field("patch", ref.patch, index_codec::ref_in(pack_count));
  return r.finish(ref);
}

ReadResult<IndexDelta> read_delta(ByteCursor& in) {
  RecordReader r(in, "index delta");
  IndexDelta delta;
  uint8_t flags = 0;
  uint64_t count = 0;
  // The pack table is read before the page patch list because each reference's pack number is
  // checked against delta.packs.size().
  r.field("header", flags, index_codec::unflagged_header_of(kIndexDeltaMagic))
      .field("head patch", delta.head, read_patch)
      .field("packs", delta.packs, index_codec::read_packs)
      .field("page patch count", count, count_of(kMinPagePatchSize));
  r.list("page patch", count, kMinPagePatchSize, delta.pages,
         [&delta](ByteCursor& c) { return read_page_patch_ref(c, delta.packs.size()); });
  // Strictly ascending by the `<` of DigestPrefix, which also refuses two patches of the same
  // source.
  for (size_t i = 1; r.ok() && i < delta.pages.size(); ++i) {
    if (!(delta.pages[i - 1].source < delta.pages[i].source)) {
      r.fail(fmt::format("page patch {} does not follow the one before by source: sources must ascend", i));
    }
  }
  return r.finish(std::move(delta));
}

ReadResult<IndexPatch> read_page_patch(ByteCursor& in) {
  RecordReader r(in, "page patch");
  IndexPatch patch;
  uint8_t flags = 0;
  r.field("header", flags, index_codec::unflagged_header_of(kPagePatchMagic)).field("patch", patch, read_patch);
  return r.finish(std::move(patch));
}

// Each operation word is the length shifted left one, with bit 0 set for additions. An addition
// writes `length` in its word but then all of `bytes`, so the two must agree for read_op to stay
// in step.
void write_patch(ByteWriter& out, const IndexPatch& patch) {
  out.bytes(patch.source).bytes(patch.target).leb128(patch.target_size).leb128(patch.ops.size());
  for (const PatchOp& op : patch.ops) {
    out.leb128(op.length << 1 | (op.copy ? 0 : 1));
    if (op.copy) {
      out.leb128(op.source_offset);
    } else {
      out.bytes(op.bytes);
    }
  }
}

}  // namespace

// For example, a 20-byte source and a target of 4 new bytes followed by those 20 give an addition
// of 4, then a copy of 20 from offset 0, provided no earlier 16 bytes of the target match an
// anchor.
IndexPatch make_patch(std::span<const uint8_t> source, std::span<const uint8_t> target) {
  IndexPatch patch{digest_prefix_of(source), digest_prefix_of(target), target.size(), {}};
  std::unordered_map<uint64_t, uint64_t> anchors;  // the first source offset of each run
  // try_emplace keeps the first offset for each key; a source under 16 bytes gives no anchors, and
  // the patch is all additions.
  for (size_t i = 0; i + kAnchor <= source.size(); ++i) anchors.try_emplace(anchor_key(&source[i]), i);
  PatchOp added;
  // Closes the pending addition, taking its length from its bytes, and resets it to an empty
  // PatchOp so later bytes start a new one.
  auto flush_added = [&] {
    if (added.bytes.empty()) return;
    added.length = added.bytes.size();
    patch.ops.push_back(std::move(added));
    added = PatchOp{};
  };
  size_t t = 0;
  while (t < target.size()) {
    if (t + kAnchor <= target.size()) {
      auto it = anchors.find(anchor_key(&target[t]));
      // The byte comparison rules out key collisions: only a real 16-byte match becomes a copy.
      if (it != anchors.end() && std::equal(&target[t], &target[t] + kAnchor, &source[it->second])) {
        size_t s = it->second, length = 0;
        // The run extends past the anchor while both spans agree, so every copy is at least 16
        // bytes.
        while (t + length < target.size() && s + length < source.size() && target[t + length] == source[s + length]) {
          ++length;
        }
        // Flushing before the copy keeps the operations in target order.
        flush_added();
        patch.ops.push_back(PatchOp{true, length, s, {}});
        t += length;
        continue;
      }
    }
    added.bytes.push_back(target[t++]);
  }
  flush_added();
  return patch;
}

std::expected<std::vector<uint8_t>, std::string> apply_patch(const IndexPatch& patch,
                                                             std::span<const uint8_t> source) {
  // The source is checked first, so a patch is never applied to bytes it was not made from.
  if (digest_prefix_of(source) != patch.source) {
    return std::unexpected(fmt::format("the patch reads {}, not the {} bytes given", hex_encode_16(patch.source),
                                       source.size()));
  }
  // Capped before reserve, so a patch's stated size cannot make the reserve exceed kMaxObjectSize.
  if (patch.target_size > index_codec::kMaxObjectSize) {
    return std::unexpected(fmt::format("a target of {} bytes is too large", patch.target_size));
  }
  std::vector<uint8_t> out;
  out.reserve(patch.target_size);
  for (const PatchOp& op : patch.ops) {
    // The check keeps out.size() at most target_size, so this subtraction never wraps.
    if (op.length > patch.target_size - out.size()) {
      return std::unexpected(fmt::format("the operations yield more than the target's {} bytes", patch.target_size));
    }
    if (!op.copy) {
      out.insert(out.end(), op.bytes.begin(), op.bytes.end());
      continue;
    }
    // Written in two parts so that offset + length is never computed and cannot wrap.
    if (op.source_offset > source.size() || op.length > source.size() - op.source_offset) {
      return std::unexpected(fmt::format("a copy of {} bytes from {} passes the source's {} bytes", op.length,
                                         op.source_offset, source.size()));
    }
    const auto from = source.subspan(op.source_offset, op.length);
    out.insert(out.end(), from.begin(), from.end());
  }
  // Both size and digest are checked: operations that stop short of the target size fail here.
  if (out.size() != patch.target_size || digest_prefix_of(out) != patch.target) {
    return std::unexpected(fmt::format("the patch yields {} bytes that are not its target {}", out.size(),
                                       hex_encode_16(patch.target)));
  }
  return out;
}

std::vector<uint8_t> encode_index_delta(const IndexDelta& delta) {
  ByteWriter out;
  index_codec::write_header(out, kIndexDeltaMagic, 0);
  write_patch(out, delta.head);
  index_codec::write_packs(out, delta.packs);
  out.leb128(delta.pages.size());
  for (const PagePatchRef& ref : delta.pages) {
    out.bytes(ref.source);
    index_codec::write_ref(out, ref.patch);
  }
  return out.take();
}

std::vector<uint8_t> encode_page_patch(const IndexPatch& patch) {
  ByteWriter out;
  index_codec::write_header(out, kPagePatchMagic, 0);
  write_patch(out, patch);
  return out.take();
}

std::expected<IndexDelta, std::string> decode_index_delta(std::span<const uint8_t> bytes) {
  return index_codec::decode_whole<IndexDelta>(bytes, "index delta", read_delta);
}

std::expected<IndexPatch, std::string> decode_page_patch(std::span<const uint8_t> bytes) {
  return index_codec::decode_whole<IndexPatch>(bytes, "page patch", read_page_patch);
}

}  // namespace mosaicor
