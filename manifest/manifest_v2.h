#ifndef MOSAICOR_MANIFEST_MANIFEST_V2_H_
#define MOSAICOR_MANIFEST_MANIFEST_V2_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest_v1.h"

namespace mosaicor {

// The boot pack as schema 2 publishes it: without the list of covers.
struct BootPackV2 {
  std::string url;
  uint64_t size = 0;
  std::string sha256;

  static BootPackV2 from(BootPack boot_pack);
};

// The schema 2 manifest: small whatever the bundle's size, because the
// per-resource listing lives in the namespace catalogs. Members are rendered
// in declaration order.
struct ManifestV2 {
  uint32_t version = 2;
  std::string generated_at;
  ManifestSource source;
  BootPackV2 boot_pack;
  uint32_t catalog_version = 1;
  // Every label with at least one resource, in ascending byte order.
  std::vector<std::string> namespaces;
  std::string shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  // Rendered as JSON null when absent.
  std::optional<std::string> catalog_url_template = "manifest/{namespace_slug}.bin";
};

// The manifest as pretty JSON (two-space indentation, no final line feed).
// The error is the JSON writer's text.
std::expected<std::string, std::string> render_manifest_v2(const ManifestV2& manifest);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_MANIFEST_V2_H_
