#include "dat/utils/byte_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace mosaicor {
namespace {

// A region below this costs more in mapping calls than it saves in memory.
constexpr size_t kMinRegion = size_t{1} << 20;
// Regions added on demand grow with the arena, up to this size each.
constexpr size_t kMaxGrowthRegion = size_t{256} << 20;
// The kernel backs 2 MiB-aligned stretches of a region with huge pages: one
// fault and one zeroing per 2 MiB instead of per 4 KiB.
constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up_to_pages(size_t size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : regions_(std::move(other.regions_)),
      kept_(std::move(other.kept_)),
      mapped_(std::exchange(other.mapped_, 0)),
      last_size_(std::exchange(other.last_size_, 0)) {
  other.regions_.clear();
}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this != &other) {
    release();
    regions_ = std::move(other.regions_);
    other.regions_.clear();
    kept_ = std::move(other.kept_);
    mapped_ = std::exchange(other.mapped_, 0);
    last_size_ = std::exchange(other.last_size_, 0);
  }
  return *this;
}

ByteArena::~ByteArena() { release(); }

void ByteArena::release() {
  for (const Region& region : regions_) ::munmap(region.base, region.capacity);
  regions_.clear();
  kept_.clear();
  mapped_ = 0;
  last_size_ = 0;
}

void ByteArena::add_region(size_t capacity) {
  capacity = round_up_to_pages(std::max(capacity, kMinRegion));
  // MAP_NORESERVE: a reservation made from directory sizes costs nothing
  // until written, and the parts never written are never counted.
  void* base = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (capacity >= kHugePage) ::madvise(base, capacity, MADV_HUGEPAGE);
  regions_.push_back(Region{static_cast<uint8_t*>(base), capacity, 0});
  mapped_ += capacity;
  last_size_ = 0;
}

void ByteArena::reserve(uint64_t bytes) {
  if (bytes == 0) return;
  if (!regions_.empty() && regions_.back().capacity - regions_.back().used >= bytes) return;
  if (bytes > SIZE_MAX / 2) throw std::bad_alloc();
  add_region(static_cast<size_t>(bytes));
}

std::span<uint8_t> ByteArena::allocate(size_t size) {
  if (size == 0) {
    last_size_ = 0;
    return {};
  }
  if (regions_.empty() || regions_.back().capacity - regions_.back().used < size) {
    const size_t growth = std::min(kMaxGrowthRegion, static_cast<size_t>(mapped_ / 4));
    add_region(std::max(size, growth));
  }
  Region& region = regions_.back();
  uint8_t* at = region.base + region.used;
  region.used += size;
  last_size_ = size;
  return {at, size};
}

void ByteArena::shrink_last(size_t used) {
  if (used >= last_size_ || regions_.empty()) return;
  regions_.back().used -= last_size_ - used;
  last_size_ = used;
}

std::span<const uint8_t> ByteArena::keep(std::vector<uint8_t>&& buffer) {
  kept_.push_back(std::move(buffer));
  return kept_.back();
}

void ByteArena::adopt(ByteArena&& other) {
  if (this == &other) return;
  // Ahead of this arena's own current region, which stays the one that
  // serves the next allocation.
  const auto at = regions_.empty() ? regions_.end() : regions_.end() - 1;
  regions_.insert(at, other.regions_.begin(), other.regions_.end());
  mapped_ += other.mapped_;
  for (auto& buffer : other.kept_) kept_.push_back(std::move(buffer));
  other.kept_.clear();
  other.regions_.clear();
  other.mapped_ = 0;
  other.last_size_ = 0;
}

}  // namespace mosaicor
