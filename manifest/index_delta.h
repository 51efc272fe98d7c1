#ifndef MOSAICOR_MANIFEST_INDEX_DELTA_H_
#define MOSAICOR_MANIFEST_INDEX_DELTA_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.h"

namespace mosaicor {

// The delta of a release's index from the release before it
// (docs/index-format.md): patches that turn objects a returning client
// holds (the head, pages) into those of this release, each named by the
// first 16 bytes of the SHA-256 of what it reads and of what it yields.
inline constexpr std::string_view kIndexDeltaMagic = "QMXD";

// Copies `length` bytes of the source from `source_offset`, or adds
// `bytes` (`length` of them).
struct PatchOp {
  bool copy = false;
  uint64_t length = 0;
  uint64_t source_offset = 0;   // a copy's
  std::vector<uint8_t> bytes;   // an addition's

  bool operator==(const PatchOp&) const = default;
};

struct IndexPatch {
  DigestPrefix source{};
  DigestPrefix target{};
  uint64_t target_size = 0;
  std::vector<PatchOp> ops;  // their lengths add up to target_size

  bool operator==(const IndexPatch&) const = default;
};

// Patch 0 is the head's.
struct IndexDelta {
  std::vector<IndexPatch> patches;

  bool operator==(const IndexDelta&) const = default;
};

// A patch from `source` to `target`: copies of every run of at least 16
// bytes that `source` holds too, additions for the rest.
IndexPatch make_patch(std::span<const uint8_t> source, std::span<const uint8_t> target);

// The target of `patch`, built from `source`. Refused: a source other than
// the one the patch names, a copy beyond the source, a result other than
// the target it names.
std::expected<std::vector<uint8_t>, std::string> apply_patch(const IndexPatch& patch,
                                                             std::span<const uint8_t> source);

std::vector<uint8_t> encode_index_delta(const IndexDelta& delta);

// Decodes a whole delta. Refused, with the reason and the field: a wrong
// magic or version, flags or reserved bytes set, no patch, a count the
// remaining bytes cannot back, a target larger than an index object may
// be, an operation of no bytes or of an unknown kind, operations whose
// lengths do not add up to the target size, bytes left over.
std::expected<IndexDelta, std::string> decode_index_delta(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_INDEX_DELTA_H_
