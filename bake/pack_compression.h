#ifndef MOSAICOR_BAKE_PACK_COMPRESSION_H_
#define MOSAICOR_BAKE_PACK_COMPRESSION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "cli/tool_error.h"
#include "manifest/pack_format.h"

namespace mosaicor {

// The threads a bake works on unless told otherwise: the hardware's.
unsigned default_thread_count();

// Runs `work(begin, end)` over consecutive chunks of [0, count) on
// `threads` threads, the caller's among them, and returns once all are done.
void for_each_chunk(size_t count, unsigned threads,
                    const std::function<void(size_t begin, size_t end)>& work);

// One resource in the form a pack stores it; `bytes` lasts until the next
// call of the consumer.
struct StoredEntry {
  PackCodec codec = PackCodec::kRaw;
  std::span<const uint8_t> bytes;
};

using StoredEntryConsumer = std::function<ToolResult<void>(size_t index, const StoredEntry&)>;

// Compresses `inputs` at zstd `level` on `threads` threads, each with one
// compressor and buffers it keeps from batch to batch, and hands every
// stored form to `take` on the calling thread in input order, while later
// inputs are still being compressed. Each input is compressed on its own, so
// the stored forms do not depend on the number of threads. Stops at the
// first failure, zstd's ("compress pack entry: {}") or `take`'s.
ToolResult<void> compress_in_order(std::span<const std::span<const uint8_t>> inputs, int level,
                                   unsigned threads, const StoredEntryConsumer& take);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_PACK_COMPRESSION_H_
