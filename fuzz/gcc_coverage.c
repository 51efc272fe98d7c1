// Coverage feedback for libFuzzer from code compiled by GCC with
// -fsanitize-coverage=trace-pc,trace-cmp. GCC calls __sanitizer_cov_trace_pc
// at the start of every basic block, and tells the callback nothing but its
// return address. At startup the executable's code is scanned for those
// calls, and every call site gets an 8-bit counter of its own, which
// libFuzzer reads as it reads the inline counters of its own compiler. The
// callback finds a site's counter in an open-addressing table keyed by the
// site's offset in the executable, so no two blocks ever share a counter.
// Calls from an address the scan did not find (a block that reaches the
// callback through a tail call) share a few counters kept for them.
//
// This file must be compiled without coverage and sanitizers: the callback
// would otherwise call itself.

#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

void __sanitizer_cov_trace_pc(void);
void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

// Counters for calls from sites the scan did not find.
#define UNKNOWN_SITE_COUNTERS 1024u
#define CALL_REL32 0xE8
#define CALL_SIZE 5

// One call site: the offset of its return address from the executable's
// load address (never 0, where the ELF header lies), and its counter.
struct site_slot {
  uint32_t offset;
  uint32_t counter;
};

static uintptr_t image_base;
static struct site_slot* slots;
static unsigned slot_shift;  // 64 - log2 of the table's size
static size_t slot_mask;
static size_t site_count;
static uint8_t* counters;  // null until the table is complete
static uintptr_t* pcs;

static size_t slot_of(uint32_t offset) {
  return (size_t)((offset * UINT64_C(0x9E3779B97F4A7C15)) >> slot_shift);
}

struct code_range {
  const uint8_t* begin;
  const uint8_t* end;
};

#define MAX_CODE_RANGES 8
static struct code_range code_ranges[MAX_CODE_RANGES];
static size_t code_range_count;

// The executable segments of the main program, which is listed first.
static int find_code(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  image_base = info->dlpi_addr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && code_range_count < MAX_CODE_RANGES; ++i) {
    const ElfW(Phdr)* header = &info->dlpi_phdr[i];
    if (header->p_type != PT_LOAD || (header->p_flags & PF_X) == 0) continue;
    const uint8_t* begin = (const uint8_t*)(info->dlpi_addr + header->p_vaddr);
    code_ranges[code_range_count++] = (struct code_range){begin, begin + header->p_memsz};
  }
  return 1;
}

// Calls `visit` with the return address of every direct call to the
// callback. A stray 0xE8 byte inside another instruction would need the next
// four bytes to point exactly at the callback; should that ever happen, it
// only costs a counter that never moves.
static void each_call_site(void (*visit)(uintptr_t)) {
  const uintptr_t callback = (uintptr_t)&__sanitizer_cov_trace_pc;
  for (size_t r = 0; r < code_range_count; ++r) {
    const uint8_t* end = code_ranges[r].end;
    for (const uint8_t* p = code_ranges[r].begin; p + CALL_SIZE <= end; ++p) {
      if (*p != CALL_REL32) continue;
      int32_t displacement;
      memcpy(&displacement, p + 1, sizeof displacement);
      const uintptr_t return_address = (uintptr_t)p + CALL_SIZE;
      if (return_address + (intptr_t)displacement == callback) visit(return_address);
    }
  }
}

static size_t sites_found;

static void count_site(uintptr_t return_address) {
  (void)return_address;
  ++sites_found;
}

static void add_site(uintptr_t return_address) {
  const uint32_t offset = (uint32_t)(return_address - image_base);
  size_t i = slot_of(offset);
  while (slots[i].offset != 0) {
    if (slots[i].offset == offset) return;
    i = (i + 1) & slot_mask;
  }
  slots[i] = (struct site_slot){offset, (uint32_t)site_count};
  // libFuzzer wants the address of the instrumented spot: the call itself.
  pcs[2 * site_count] = return_address - CALL_SIZE;
  ++site_count;
}

static void* allocate(size_t bytes) {
  void* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    fprintf(stderr, "coverage: cannot allocate %zu bytes for the counters\n", bytes);
    abort();
  }
  return memory;  // zero-filled
}

__attribute__((constructor)) static void register_counters(void) {
  dl_iterate_phdr(find_code, NULL);
  each_call_site(count_site);
  // Without them libFuzzer would fuzz blind and report nothing.
  if (sites_found == 0) {
    fprintf(stderr, "coverage: no calls to __sanitizer_cov_trace_pc found in the executable\n");
    abort();
  }

  unsigned slot_bits = 10;
  while (((size_t)1 << slot_bits) < 2 * sites_found) ++slot_bits;  // at most half full
  slot_shift = 64 - slot_bits;
  slot_mask = ((size_t)1 << slot_bits) - 1;
  slots = allocate((slot_mask + 1) * sizeof *slots);
  const size_t counter_count = sites_found + UNKNOWN_SITE_COUNTERS;
  uint8_t* table = allocate(counter_count);
  pcs = allocate(2 * counter_count * sizeof *pcs);
  each_call_site(add_site);
  // The unknown sites' counters stand for no one address; their made-up
  // pcs only have to differ from each other.
  for (size_t i = 0; i < UNKNOWN_SITE_COUNTERS; ++i) pcs[2 * (site_count + i)] = i + 1;
  const size_t used = site_count + UNKNOWN_SITE_COUNTERS;
  __sanitizer_cov_8bit_counters_init(table, table + used);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * used);
  counters = table;
}

void __sanitizer_cov_trace_pc(void) {
  // Blocks that run before the table is complete (other constructors) count
  // nothing.
  if (counters == NULL) return;
  const uint32_t offset = (uint32_t)((uintptr_t)__builtin_return_address(0) - image_base);
  size_t i = slot_of(offset);
  for (;;) {
    const struct site_slot slot = slots[i];
    if (slot.offset == offset) {
      counters[slot.counter]++;
      return;
    }
    if (slot.offset == 0) {
      counters[site_count + slot_of(offset) % UNKNOWN_SITE_COUNTERS]++;
      return;
    }
    i = (i + 1) & slot_mask;
  }
}

// GCC also reports floating-point comparisons, which libFuzzer has no use
// for (and no callbacks of its own).
void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
