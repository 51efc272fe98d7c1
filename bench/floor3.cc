// The least work a schema 3 bake of DAT inputs can do, as a yardstick for
// the real bake: read every resource and digest it once (SHA-256), compress
// each distinct content once with zstd at the bake's level on every thread,
// each with one reused context, append the results to packs of about 4 MiB,
// write each pack, and make it all durable with one syncfs, as a bake must
// before it publishes. No order, no index, no catalogs, no manifest, no boot
// pack; the packs are named by number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/dat_walk.h"
#include "manifest/pack_format.h"

namespace {

constexpr size_t kPackSize = 4u << 20;
constexpr size_t kBatch = 64;

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Distinct contents in batches, from the reader to the compressing threads.
class Queue {
 public:
  explicit Queue(size_t limit) : limit_(limit) {}
  void push(std::vector<std::vector<uint8_t>> batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return batches_.size() < limit_; });
    batches_.push_back(std::move(batch));
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool pop(std::vector<std::vector<uint8_t>>& batch) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty()) return false;
    batch = std::move(batches_.front());
    batches_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::vector<uint8_t>>> batches_;
  bool closed_ = false;
};

void write_file(int dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) die(name);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die(name);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: mosaicor-floor3 OUTDIR LEVEL THREADS PORTAL_DAT CELL_DAT LOCAL_DAT\n");
    return 2;
  }
  const int level = std::atoi(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  ::mkdir(argv[1], 0777);
  const int out = ::open(argv[1], O_RDONLY | O_DIRECTORY);
  if (out < 0) die(argv[1]);
  if (::mkdirat(out, "packs", 0777) != 0 && errno != EEXIST) die("packs");
  const int packs = ::openat(out, "packs", O_RDONLY | O_DIRECTORY);
  if (packs < 0) die("packs");

  Queue queue(4 * static_cast<size_t>(threads));
  std::atomic<size_t> pack_number = 0;
  std::atomic<uint64_t> stored_bytes = 0;
  auto compress = [&] {
    mosaicor::EntryCompressor compressor(level);
    std::vector<uint8_t> pack;
    pack.reserve(2 * kPackSize);
    auto flush = [&] {
      write_file(packs, fmt::format("{}.pack", pack_number++), pack);
      stored_bytes += pack.size();
      pack.clear();
    };
    std::vector<std::vector<uint8_t>> batch;
    while (queue.pop(batch)) {
      for (const std::vector<uint8_t>& content : batch) {
        if (!compressor.store_into(content, pack)) die("zstd");
        if (pack.size() >= kPackSize) flush();
      }
    }
    if (!pack.empty()) flush();
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(compress);

  std::unordered_set<mosaicor::DigestPrefix, mosaicor::DigestPrefixHash> seen;
  std::vector<std::vector<uint8_t>> batch;
  for (int input = 0; input < 3; ++input) {
    mosaicor::walk_dat(argv[4 + input], [&](uint32_t, std::vector<uint8_t>& bytes,
                                             const mosaicor::DigestPrefix& digest) {
      if (!seen.insert(digest).second) return;
      batch.push_back(std::move(bytes));
      if (batch.size() == kBatch) queue.push(std::exchange(batch, {}));
    });
  }
  if (!batch.empty()) queue.push(std::move(batch));
  queue.close();
  for (std::thread& worker : workers) worker.join();
  if (::syncfs(out) != 0) die("syncfs");
  std::printf("%zu packs, %llu bytes\n", pack_number.load(),
              static_cast<unsigned long long>(stored_bytes.load()));
  return 0;
}
