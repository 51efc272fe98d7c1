#include "bake/pack_compression.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/expected_macros.h"

namespace mosaicor {
namespace {

// Inputs go to the threads in batches of this many, and at most this many
// batches per thread wait compressed for the consumer: enough to keep every
// thread busy while a pack is written.
constexpr size_t kBatchEntries = 64;
constexpr size_t kBatchesInFlightPerThread = 4;

// The stored forms of one batch, back to back. Its vectors keep their memory
// from one batch to the next.
struct Batch {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<PackCodec, size_t>> ends;  // each entry's codec and end
  std::string error;
  size_t number = 0;  // the batch it is for
  bool done = false;
};

void compress_batch(EntryCompressor& compressor, std::span<const std::span<const uint8_t>> inputs,
                    Batch& batch) {
  batch.bytes.clear();
  batch.ends.clear();
  batch.error.clear();
  for (const std::span<const uint8_t> input : inputs) {
    auto codec = compressor.store_into(input, batch.bytes);
    if (!codec) {
      batch.error = std::move(codec.error());
      return;
    }
    batch.ends.emplace_back(*codec, batch.bytes.size());
  }
}

ToolResult<void> hand_over(const Batch& batch, size_t first, const StoredEntryConsumer& take) {
  if (!batch.error.empty()) {
    return std::unexpected(ToolError::validation(fmt::format("compress pack entry: {}", batch.error)));
  }
  size_t start = 0;
  for (size_t i = 0; i < batch.ends.size(); ++i) {
    const auto [codec, end] = batch.ends[i];
    MOSAICOR_RETURN_IF_ERROR(
        take(first + i, StoredEntry{codec, std::span(batch.bytes).subspan(start, end - start)}));
    start = end;
  }
  return {};
}

}  // namespace

unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void for_each_chunk(size_t count, unsigned threads,
                    const std::function<void(size_t begin, size_t end)>& work) {
  constexpr size_t kChunk = 4096;
  std::atomic<size_t> next = 0;
  auto run = [&] {
    for (size_t begin; (begin = next.fetch_add(kChunk)) < count;) {
      work(begin, std::min(count, begin + kChunk));
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < threads && i * kChunk < count; ++i) helpers.emplace_back(run);
  run();
}

ToolResult<void> compress_in_order(std::span<const std::span<const uint8_t>> inputs, int level,
                                   unsigned threads, const StoredEntryConsumer& take) {
  const size_t batches = (inputs.size() + kBatchEntries - 1) / kBatchEntries;
  auto batch_inputs = [&](size_t number) {
    const size_t first = number * kBatchEntries;
    return inputs.subspan(first, std::min(kBatchEntries, inputs.size() - first));
  };
  if (threads <= 1) {
    EntryCompressor compressor(level);
    Batch batch;
    for (size_t number = 0; number < batches; ++number) {
      compress_batch(compressor, batch_inputs(number), batch);
      MOSAICOR_RETURN_IF_ERROR(hand_over(batch, number * kBatchEntries, take));
    }
    return {};
  }

  // Batch n is compressed into slot n % slots once the consumer is done with
  // batch n - slots; the consumer takes the batches in order.
  std::vector<Batch> slots(std::min<size_t>(threads * kBatchesInFlightPerThread, std::max<size_t>(batches, 1)));
  for (size_t i = 0; i < slots.size(); ++i) slots[i].number = i;
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;
  bool stop = false;

  auto compress = [&] {
    EntryCompressor compressor(level);
    for (;;) {
      std::unique_lock lock(mutex);
      if (stop || next == batches) return;
      const size_t number = next++;
      Batch& slot = slots[number % slots.size()];
      changed.wait(lock, [&] { return stop || slot.number == number; });
      if (stop) return;
      lock.unlock();
      compress_batch(compressor, batch_inputs(number), slot);
      lock.lock();
      slot.done = true;
      changed.notify_all();
    }
  };
  std::vector<std::jthread> workers;
  // Declared after the workers, so that it runs first on every way out and
  // no worker is left waiting when they are joined.
  struct Stopper {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Stopper() {
      std::lock_guard lock(mutex);
      stop = true;
      changed.notify_all();
    }
  } stopper{mutex, changed, stop};
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back(compress);

  for (size_t number = 0; number < batches; ++number) {
    Batch& slot = slots[number % slots.size()];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slot.number == number && slot.done; });
    }
    MOSAICOR_RETURN_IF_ERROR(hand_over(slot, number * kBatchEntries, take));
    std::lock_guard lock(mutex);
    slot.done = false;
    slot.number = number + slots.size();
    changed.notify_all();
  }
  return {};
}

}  // namespace mosaicor
