// Parses the input as a manifest.json of any schema, as a client reads
// what a CDN serves. A manifest that parses must render to JSON that parses
// back to the same manifest: rendered once more, the text is the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "client/manifest_reader.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "manifest_reader: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string render(const PublishedManifest& manifest) {
  auto text = std::visit(
      [](const auto& m) -> std::expected<std::string, std::string> {
        using Document = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<Document, ManifestV1>) {
          return render_manifest_v1(m);
        } else if constexpr (std::is_same_v<Document, ManifestV2>) {
          return render_manifest_v2(m);
        } else {
          return render_manifest_v3(m);
        }
      },
      manifest);
  if (!text) fail("a parsed manifest does not render", text.error());
  return std::move(*text);
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  auto parsed = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  const std::string once = render(*parsed);
  auto again = parse_manifest(once);
  if (!again) fail("the rendered manifest does not parse", again.error().message());
  if (manifest_version(*again) != manifest_version(*parsed)) {
    fail("the rendered manifest has another version", once);
  }
  if (render(*again) != once) fail("the rendered manifest parses differently", once);
  return 0;
}
