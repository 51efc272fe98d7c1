// Reads a release as the publisher reads a remote's: the input is a size
// cap for catalogs (4 bytes, little-endian), then manifest.json, a zero
// byte, and the bytes every catalog the manifest names is given. A file
// over its cap must be refused before it is kept, a release read must hold
// only files within their caps, and a namespace named twice must be
// refused.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "client/manifest_reader.h"
#include "client/memory_transport.h"
#include "client/read_limits.h"
#include "manifest/layout.h"
#include "publish/release.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "remote_release: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  if (size < 4) return 0;
  const uint64_t catalog_cap = uint64_t{data[0]} | uint64_t{data[1]} << 8 |
                               uint64_t{data[2]} << 16 | uint64_t{data[3]} << 24;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const size_t zero = rest.find('\0');
  const std::string_view manifest = rest.substr(0, zero);
  const std::string_view catalog =
      zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);

  MemoryTransport remote;
  remote.put("manifest.json", std::string(manifest));
  std::set<std::string> labels;
  bool repeated = false;
  if (auto parsed = parse_manifest(manifest)) {
    if (const auto* v2 = std::get_if<ManifestV2>(&*parsed)) {
      for (const std::string& label : v2->namespaces) {
        repeated = !labels.insert(label).second || repeated;
        remote.put(layout::catalog_path(label), std::string(catalog));
      }
    }
  }
  auto release = read_release(remote, "", "remote", {.max_catalog_bytes = catalog_cap});
  if (!release) {
    (void)release.error().message();
    return 0;
  }
  if (repeated) fail("a repeated namespace was read", std::string(manifest));
  if (!*release) fail("a manifest that is there was not found", std::string(manifest));
  if ((*release)->manifest_text.size() > kManifestMaxBytes) fail("manifest over its cap", "");
  for (const ReleaseCatalog& read : (*release)->catalogs) {
    if (read.bytes.size() > catalog_cap) fail("a catalog over its cap was read", read.path);
  }
  return 0;
}
