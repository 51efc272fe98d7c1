// How fast this machine hands a process fresh memory: maps BYTES of
// anonymous memory the way the bundle's arena does (transparent huge pages)
// and writes every page once, the work split evenly over two threads as the
// bundle assembly splits its containers. No input is read: the time is what
// any bake that holds its bundle in memory pays at least for that memory,
// whatever it copies into it.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BYTES\n", argv[0]);
    return 2;
  }
  const size_t bytes = std::strtoull(argv[1], nullptr, 10);
  const size_t half = bytes / 2;
  const auto start = std::chrono::steady_clock::now();
  auto touch = [](size_t size) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    ::madvise(memory, size, MADV_HUGEPAGE);
    std::memset(memory, 1, size);
  };
  std::thread helper(touch, half);
  touch(bytes - half);
  helper.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fresh memory: %zu bytes written by 2 threads in %.3f s\n", bytes, seconds);
  return 0;
}
