// Reads the leases of a remote as prune does, the input being the bytes of
// one lease file. Whatever the bytes, the file must count as exactly one
// lease: the holder and times it states when it is one, and otherwise a
// lease of someone unknown that runs from the file's time for the lease
// lifetime, so that a damaged lease still holds prune off until it expires.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "publish/memory_store.h"
#include "publish/remote_lease.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "remote_lease: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  constexpr int64_t kModified = 1'800'000'000;
  MemoryStore store;
  const std::string path = std::string(kLeaseDir) + "/publish-0123456789abcdef.json";
  store.put(path, std::string(reinterpret_cast<const char*>(data), size), kModified);
  auto leases = read_leases(store);
  if (!leases) fail("a remote that holds one lease file could not be read");
  if (leases->size() != 1) fail("one lease file did not give one lease");
  const Lease& lease = leases->front();
  if (lease.path != path) fail("the lease names another file");
  if (lease.holder.empty()) fail("a lease without a holder");
  if (lease.holder == "unknown" &&
      (lease.started != kModified || lease.expires != kModified + kLeaseLifetimeSeconds)) {
    fail("an unreadable lease does not run from its file's time");
  }
  (void)describe_lease(lease, kModified);
  return 0;
}
