#ifndef MOSAICOR_BENCH_INDEX_SIM_H_
#define MOSAICOR_BENCH_INDEX_SIM_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/content_placement.h"
#include "bench/sim_release.h"

namespace mosaicor {

// One object of an index (the head, a page) as a client fetches it:
// encoded in catalog version 3's format (manifest/index_pages.h), so that
// its size and digest are what a bake would write.
struct IndexObject {
  uint64_t size = 0;    // encoded
  uint64_t stored = 0;  // as fetched: one zstd frame when that is smaller
  DigestPrefix digest{};
  // What stays the same across releases for the same part of the index
  // (a namespace and first id, a region): a delta pairs objects by it.
  uint64_t key = 0;
  // Where it lies: an index pack and an offset (the root stands alone).
  uint32_t pack = 0;
  uint64_t offset = 0;
  bool named_by_root = true;  // else another page names it
};

// The objects a client fetches to locate something, level by level: each
// level can be asked for only once the one before is verified. Object 0 of
// a layout is always its root.
using Levels = std::vector<std::vector<uint32_t>>;

// The index of one release in one layout.
class IndexLayout {
 public:
  virtual ~IndexLayout() = default;
  virtual std::string name() const = 0;
  const std::vector<IndexObject>& objects() const { return objects_; }
  // To locate what a walk step at `landblock` needs.
  virtual Levels locate_step(uint16_t landblock) const = 0;
  // To locate the eor/cell records of `landblock` and nothing else.
  virtual Levels locate_records(uint16_t landblock) const = 0;
  // To locate the resource at `position` and nothing else.
  virtual Levels locate_one(uint32_t position) const = 0;
  // The positions an object lists, and its bytes.
  virtual const std::vector<uint32_t>& listed(uint32_t object) const = 0;
  virtual const std::vector<uint8_t>& bytes(uint32_t object) const = 0;

 protected:
  std::vector<IndexObject> objects_;
};

struct PageTarget {
  uint64_t cell = 16 * 1024;    // bytes of a page of eor/cell entries
  uint64_t portal = 16 * 1024;  // of eor/portal entries
  uint64_t other = 16 * 1024;   // of any other namespace
};

// Each maker takes the same layout of the release before, or null.
//
// (a) Pages of entries by namespace and id, cut where the hash of the
// entry's group (the landblock for eor/cell, the id otherwise) says, so
// that a page keeps its bounds when entries come and go elsewhere; a root
// names every page by digest.
std::unique_ptr<IndexLayout> make_id_pages(const SimRelease& release, const Placement& placement,
                                           const PageTarget& target, const IndexLayout* previous);

// (b) Per region of `side` x `side` landblocks, one page of every entry its
// landblocks need (their eor/cell records and the closures of their
// models), beside id pages (for any other lookup) that the same root names.
std::unique_ptr<IndexLayout> make_region_pages(const SimRelease& release, const Placement& placement,
                                               int side, const PageTarget& target, const IndexLayout* previous);

// (c) Id pages, and per placed model a page of its whole visual closure,
// which the model's id page names; (d) the same closure pages, named
// instead in the id page of every landblock that places the model, beside
// the landblock's eor/cell entries.
std::unique_ptr<IndexLayout> make_closure_pages(const SimRelease& release, const Placement& placement,
                                                const PageTarget& target, bool named_by_landblock,
                                                const IndexLayout* previous);

// The index packs that the objects other than the root lie in, and those
// of them that `before` does not have. Every layout is built with the
// layout of the release before (or none): a first bake fills packs of 4 MiB,
// a re-bake leaves the objects it keeps where they were and writes the new
// ones into one new pack.
size_t index_packs(const IndexLayout& layout);
size_t new_index_packs(const IndexLayout& before, const IndexLayout& after);

// The encoded size of one entry as the pages write it, for estimates.
uint64_t entry_bytes(const SimEntry& entry, const SimLocation& at);

// The delta from `before` to `after` (the same layout over two releases)
// in the format of manifest/index_delta.h: the head's patch, and where the
// patch of every object of `after` whose key `before` has with another
// digest lies (an entry of the release's new index pack).
struct DeltaFigures {
  uint64_t size = 0;        // the delta file, stored as it is
  uint64_t head_patch = 0;  // of which the head's patch
  // Per object of `after`: the stored bytes of its patch, which rebuilds it
  // from its `before` counterpart; 0 where there is none (the object is
  // unchanged, or new).
  std::vector<uint64_t> patch;
};
DeltaFigures measure_delta(const IndexLayout& before, const IndexLayout& after);

// The stored size of `bytes`: one zstd frame at the packs' level, or the
// bytes themselves when that is no smaller.
uint64_t stored_size(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_BENCH_INDEX_SIM_H_
