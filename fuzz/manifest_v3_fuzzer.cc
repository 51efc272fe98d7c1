// Parses the input as a schema 3 manifest.json. A manifest that parses must
// render to a document that parses to the same rendering, and none of its
// urls may leave the tree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest_v3.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "manifest_v3: %s\n", what);
  std::abort();
}

bool leaves_tree(const std::string& url) {
  return url.empty() || url.front() == '/' || url.find("..") == 0 || url.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  auto parsed = parse_manifest_v3(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (leaves_tree(parsed->boot_pack.url)) fail("a boot pack url leaves the tree");
  for (const PublishedFile& pack : parsed->packs) {
    if (leaves_tree(pack.url)) fail("a pack url leaves the tree");
  }
  auto text = render_manifest_v3(*parsed);
  if (!text) fail("a parsed manifest does not render");
  auto again = parse_manifest_v3(*text);
  if (!again) fail("a rendered manifest does not parse");
  if (render_manifest_v3(*again) != text) fail("a rendered manifest parses to another one");
  return 0;
}
