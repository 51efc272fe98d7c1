// Coverage feedback for libFuzzer from code compiled by GCC with
// -fsanitize-coverage=trace-pc,trace-cmp. GCC calls __sanitizer_cov_trace_pc
// at the start of every basic block; here each call site (its return
// address) is hashed into a table of 8-bit counters, which libFuzzer reads as
// it reads the inline counters of its own compiler. Collisions only merge a
// few edges, which costs some precision and nothing else.
//
// This file must be compiled without coverage and sanitizers: the callback
// would otherwise call itself.

#include <stddef.h>
#include <stdint.h>

#define COUNTER_COUNT (1u << 16)

static uint8_t counters[COUNTER_COUNT];
// libFuzzer wants one (pc, flags) pair per counter. The pcs are made up: a
// counter stands for every call site that hashes to it, not for one address.
static uintptr_t pcs[2 * COUNTER_COUNT];

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

__attribute__((constructor)) static void register_counters(void) {
  for (size_t i = 0; i < COUNTER_COUNT; ++i) pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + COUNTER_COUNT);
  __sanitizer_cov_pcs_init(pcs, pcs + 2 * COUNTER_COUNT);
}

void __sanitizer_cov_trace_pc(void) {
  const uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  counters[(pc ^ (pc >> 15)) & (COUNTER_COUNT - 1)]++;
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
