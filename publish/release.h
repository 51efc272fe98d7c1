#ifndef MOSAICOR_PUBLISH_RELEASE_H_
#define MOSAICOR_PUBLISH_RELEASE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/catalog_reader.h"
#include "client/manifest_reader.h"
#include "cli/tool_error.h"

namespace mosaicor {

// One namespace catalog of a schema 2 release.
struct ReleaseCatalog {
  std::string label;
  std::string path;   // manifest/{slug}.bin
  std::string bytes;  // the file as published
  CatalogContents contents;
};

// One published release, local or on a remote: its manifest.json, its
// catalogs, and every shard they name.
struct Release {
  std::string manifest_text;
  uint32_t version = 0;
  std::string generated_at;
  std::string boot_sha256;
  uint64_t boot_size = 0;
  // Schema 2: one per namespace whose catalog could be read, in the
  // manifest's order.
  std::vector<ReleaseCatalog> catalogs;
  // Every shard path the release names, with its size.
  std::unordered_map<std::string, uint64_t> shards;

  const ReleaseCatalog* catalog(const std::string& label) const;
};

// Reads the file at a release-relative path: its bytes, nothing when it
// does not exist, or the error that kept it from being read.
using ReleaseFetch = std::function<ToolResult<std::optional<std::string>>(const std::string& path)>;

// Builds the release described by `manifest_text`, fetching its catalogs.
// `where` names the release in errors. A catalog that does not exist is
// left out when `missing_catalogs_ok`, and an error otherwise. A manifest
// whose names could steer a path (a generated_at that is not a timestamp, a
// digest that is not hexadecimal) is refused.
ToolResult<Release> parse_release(std::string manifest_text, const ReleaseFetch& fetch,
                                  const std::string& where, bool missing_catalogs_ok);

// Whether `text` is a timestamp as manifests carry it (2026-03-01T08:05:09Z),
// and so a safe directory name under releases/.
bool is_release_timestamp(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_H_
