// The least work a schema 2 bake of DAT inputs can do, as a yardstick for the
// real bake: read every resource, digest it once, write each distinct
// content once into the prefix layout, make one link per resource, and make
// it all durable with one syncfs, as a bake must before it publishes. One
// thread, raw system calls, no manifest, no boot pack, nothing kept in memory
// beyond the digests already written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/dat_walk.h"

namespace {


[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

int open_dir(int parent, const char* name) {
  if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) die(name);
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0) die(name);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mosaicor-floor OUTDIR PORTAL_DAT CELL_DAT LOCAL_DAT\n");
    return 2;
  }
  ::mkdir(argv[1], 0777);
  const int out = ::open(argv[1], O_RDONLY | O_DIRECTORY);
  if (out < 0) die(argv[1]);
  const int shards = open_dir(out, "shards");

  std::array<int, 256> prefix_fds;
  prefix_fds.fill(-1);
  std::unordered_set<mosaicor::DigestPrefix, mosaicor::DigestPrefixHash> written;
  const char* slugs[] = {"eor-portal", "eor-cell", "eor-local"};

  for (int input = 0; input < 3; ++input) {
    const int links = open_dir(shards, slugs[input]);
    mosaicor::walk_dat(argv[2 + input], [&](uint32_t id, const std::vector<uint8_t>& bytes,
                                             const mosaicor::DigestPrefix& digest) {
      const std::string hex = mosaicor::hex_encode_16(digest);
      if (written.insert(digest).second) {
        int& prefix = prefix_fds[digest[0]];
        if (prefix < 0) prefix = open_dir(shards, hex.substr(0, 2).c_str());
        const std::string name = hex + ".bin";
        const int fd = ::openat(prefix, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) die(name);
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) die(name);
          done += static_cast<size_t>(n);
        }
        ::close(fd);
      }
      const std::string link = fmt::format("0x{:08X}.bin", id);
      const std::string target = fmt::format("../{}/{}.bin", hex.substr(0, 2), hex);
      ::unlinkat(links, link.c_str(), 0);
      if (::symlinkat(target.c_str(), links, link.c_str()) != 0) die(link);
    });
    ::close(links);
  }
  if (::syncfs(out) != 0) die("syncfs");
  return 0;
}
