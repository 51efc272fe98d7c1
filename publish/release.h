#ifndef MOSAICOR_PUBLISH_RELEASE_H_
#define MOSAICOR_PUBLISH_RELEASE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/catalog_reader.h"
#include "client/manifest_reader.h"
#include "client/read_limits.h"
#include "client/transport.h"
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

struct ReleaseReading {
  // A catalog that does not exist is left out, rather than an error.
  bool missing_catalogs_ok = false;
  // The most bytes a catalog may hold; manifest.json has its own cap.
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
};

// The release whose manifest.json lies in `dir` of `transport` ("" for the
// current one, "releases/{generated_at}/" for a kept one), with its
// catalogs, or nothing when there is no manifest.json. `where` names the
// release in errors. A manifest whose names could steer a path (a
// generated_at that is not a timestamp, a digest that is not hexadecimal)
// is refused, and so is a file larger than its cap.
ToolResult<std::optional<Release>> read_release(Transport& transport, const std::string& dir,
                                                const std::string& where,
                                                const ReleaseReading& reading);

// Whether `text` is a timestamp as manifests carry it (2026-03-01T08:05:09Z),
// and so a safe directory name under releases/.
bool is_release_timestamp(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_H_
