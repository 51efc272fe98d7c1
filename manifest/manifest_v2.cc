/*
 * Renders the schema 2 manifest as pretty JSON, built member by member in declaration order. The
 * source goes through the to_json shared with schema 1, and the boot pack is written as just its
 * url, size and sha256.
 */
#include "manifest/manifest_v2.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace mosaicor {

using nlohmann::ordered_json;

BootPackV2 BootPackV2::from(BootPack boot_pack) {
  // Moves the url and digest out and drops covers, which schema 2 does not publish.
  return BootPackV2{std::move(boot_pack.url), boot_pack.size, std::move(boot_pack.sha256)};
}

std::expected<std::string, std::string> render_manifest_v2(const ManifestV2& manifest) {
  try {
    ordered_json boot_pack = ordered_json::object();
    boot_pack["url"] = manifest.boot_pack.url;
    boot_pack["size"] = manifest.boot_pack.size;
    boot_pack["sha256"] = manifest.boot_pack.sha256;

    ordered_json doc = ordered_json::object();
    doc["version"] = manifest.version;
    doc["generated_at"] = manifest.generated_at;
    doc["source"] = manifest.source;
    doc["boot_pack"] = std::move(boot_pack);
    doc["catalog_version"] = manifest.catalog_version;
    doc["namespaces"] = manifest.namespaces;
    doc["shard_url_template"] = manifest.shard_url_template;
    // An absent template still writes the member, as JSON null.
    doc["catalog_url_template"] =
        manifest.catalog_url_template ? ordered_json(*manifest.catalog_url_template) : ordered_json();
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace mosaicor
