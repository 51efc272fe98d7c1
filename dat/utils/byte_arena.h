#ifndef MOSAICOR_DAT_UTILS_BYTE_ARENA_H_
#define MOSAICOR_DAT_UTILS_BYTE_ARENA_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mosaicor {

// Memory for many byte buffers that all live exactly as long as the arena:
// each allocation is a slice of a large anonymous mapping, so a million
// resources cost a handful of mappings instead of a million heap blocks, and
// the pages are faulted in as transparent huge pages where the kernel allows.
// Allocations are never freed one by one and never move.
class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&& other) noexcept;
  ByteArena& operator=(ByteArena&& other) noexcept;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();

  // Makes the next `bytes` of allocations come from one region. A caller
  // that knows its total up front calls this once, so nothing is wasted at
  // region ends.
  void reserve(uint64_t bytes);

  // `size` bytes for the caller to fill (their contents are unspecified).
  // Throws std::bad_alloc when the system has no memory to map, as a
  // container would.
  std::span<uint8_t> allocate(size_t size);

  // Hands back the tail of the most recent allocation, keeping its first
  // `used` bytes: for output whose length is known only once written.
  void shrink_last(size_t used);

  // Takes over a buffer made elsewhere, for data whose length was only
  // known once it had been produced; gives its bytes, which stay where they
  // are.
  std::span<const uint8_t> keep(std::vector<uint8_t>&& buffer);

  // Takes over every region of `other`, whose allocations stay valid.
  void adopt(ByteArena&& other);

 private:
  struct Region {
    uint8_t* base;
    size_t capacity;
    size_t used;
  };

  void add_region(size_t capacity);
  void release();

  std::vector<Region> regions_;  // allocations come from the last one
  std::vector<std::vector<uint8_t>> kept_;
  uint64_t mapped_ = 0;
  size_t last_size_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_UTILS_BYTE_ARENA_H_
