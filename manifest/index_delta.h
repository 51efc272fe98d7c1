#ifndef MOSAICOR_MANIFEST_INDEX_DELTA_H_
#define MOSAICOR_MANIFEST_INDEX_DELTA_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.h"
#include "manifest/index_pages.h"

namespace mosaicor {

// The delta of a release's index from the release before it
// (docs/index-format.md): the patch that turns the previous head into this
// one, and where the patches of the pages that changed lie, each an entry
// of an index pack, so that a returning client fetches the patches of the
// pages it holds and nothing else.
inline constexpr std::string_view kIndexDeltaMagic = "QMXD";
inline constexpr std::string_view kPagePatchMagic = "QMXQ";

// Copies `length` bytes of the source from `source_offset`, or adds
// `bytes` (`length` of them).
struct PatchOp {
  bool copy = false;
  uint64_t length = 0;
  uint64_t source_offset = 0;   // a copy's
  std::vector<uint8_t> bytes;   // an addition's

  bool operator==(const PatchOp&) const = default;
};

// Turns the object whose digest is `source` into the one whose digest is
// `target`; digests are the first 16 bytes of the SHA-256.
struct IndexPatch {
  DigestPrefix source{};
  DigestPrefix target{};
  uint64_t target_size = 0;
  std::vector<PatchOp> ops;  // their lengths add up to target_size

  bool operator==(const IndexPatch&) const = default;
};

// A page's patch as the delta names it: the page it reads, and the patch
// object (its digest and place in one of the delta's packs).
struct PagePatchRef {
  DigestPrefix source{};
  PageRef patch;

  bool operator==(const PagePatchRef&) const = default;
};

struct IndexDelta {
  IndexPatch head;
  std::vector<DigestPrefix> packs;    // the pack table of `pages`
  std::vector<PagePatchRef> pages;    // ascending by source digest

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
// A page's patch, as the entry of an index pack that holds it.
std::vector<uint8_t> encode_page_patch(const IndexPatch& patch);

// Decode a whole delta or page patch. Refused, with the reason and the
// field: a wrong magic or version, flags or reserved bytes set, a count
// the remaining bytes cannot back, a target larger than an index object
// may be, an operation of no bytes, operations whose lengths do not add up
// to the target size, page patches not ascending by source or outside the
// pack table, bytes left over.
std::expected<IndexDelta, std::string> decode_index_delta(std::span<const uint8_t> bytes);
std::expected<IndexPatch, std::string> decode_page_patch(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_INDEX_DELTA_H_
