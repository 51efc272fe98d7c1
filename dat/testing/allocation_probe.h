#ifndef MOSAICOR_DAT_TESTING_ALLOCATION_PROBE_H_
#define MOSAICOR_DAT_TESTING_ALLOCATION_PROBE_H_

// Lets a test see the largest single allocation a call made, to show that a
// declared count far beyond the data reserves nothing for it.
//
// This header replaces the global operator new and delete of the executable
// that includes it, so include it in exactly one source file of a test
// executable. The replacements forward to malloc and free.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace mosaicor {

inline std::size_t largest_allocation_seen = 0;

// Starts a fresh measurement when constructed.
class AllocationProbe {
 public:
  AllocationProbe() { largest_allocation_seen = 0; }
  std::size_t largest() const { return largest_allocation_seen; }
};

}  // namespace mosaicor

// Kept out of line: inlined into a caller, a free of memory from operator
// new looks mismatched to the compiler's allocation checks.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (size > mosaicor::largest_allocation_seen) mosaicor::largest_allocation_seen = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif  // MOSAICOR_DAT_TESTING_ALLOCATION_PROBE_H_
