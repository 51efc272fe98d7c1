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

// Paths relative to a directory, with their sizes.
using FileSizes = std::unordered_map<std::string, uint64_t>;

// One namespace catalog of a schema 2 or 3 release.
struct ReleaseCatalog {
  std::string label;
  std::string path;   // manifest/{slug}.bin, schema 3 manifest/{slug}.{h}.bin
  std::string bytes;  // the file as published
  CatalogContents contents;  // schema 2 only: convention paths come from it
};

// One published release, local or on a remote: its manifest.json, its
// catalogs, and every shard or pack they name.
struct Release {
  // The manifest as baked; for a signed one, the one its envelope carries.
  std::string manifest_text;
  // The signed envelope as served, and its version of the channel; empty
  // and 0 for a bare manifest.json.
  std::string envelope;
  uint64_t signed_version = 0;
  uint32_t version = 0;
  std::string generated_at;
  uint64_t number = 0;  // schema 3's `release`; 0 before it
  std::string boot_path;  // boot.qma, schema 3 boot/{h}.qma
  std::string boot_sha256;
  uint64_t boot_size = 0;
  // One per namespace whose catalog could be read, in the manifest's order;
  // where the others should have been, from the remote's root.
  std::vector<ReleaseCatalog> catalogs;
  std::vector<std::string> missing_catalogs;
  // The files the catalogs point into, with their sizes: shards, or
  // schema 3's packs.
  FileSizes content;

  const ReleaseCatalog* catalog(const std::string& label) const;
  // Every file the release names beside manifest.json: its content, boot
  // pack and catalogs.
  FileSizes named_files() const;
  // "release 2026-03-01T08:05:09Z", schema 3 "release 4, 2026-03-01T08:05:09Z".
  std::string name() const;
};

struct ReleaseReading {
  // A catalog that does not exist is left out, rather than an error.
  bool missing_catalogs_ok = false;
  // The most bytes a catalog may hold; manifest.json has its own cap.
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
};

// The release whose manifest.json lies in `dir` of `transport` ("" for the
// current one, "channels/{name}/" for a channel's, "releases/{generated_at}/"
// for a kept one), bare or in a signed envelope (not checked here), with its
// catalogs (schema 3's from where their urls point, whatever `dir`), or
// nothing when there is no manifest.json. `where` names the
// release in errors. A manifest whose names could steer a path (a
// generated_at that is not a timestamp, a digest that is not hexadecimal,
// a schema 3 url other than the one its digest gives) is refused, and so
// is a file larger than its cap or a schema 3 catalog whose size or
// SHA-256 differ from the manifest's.
ToolResult<std::optional<Release>> read_release(Transport& transport, const std::string& dir,
                                                const std::string& where,
                                                const ReleaseReading& reading);

// The release a channel serves, as read_release reads it, unless its
// manifest.json is there but cannot be read as one at all (empty, cut
// short, not JSON, or of no known schema): then nothing, and why.
struct LiveRelease {
  std::optional<Release> release;
  std::string unreadable;  // "{where}: manifest.json: not valid JSON: …"
};
ToolResult<LiveRelease> read_live_release(Transport& transport, const std::string& dir,
                                          const std::string& where,
                                          const ReleaseReading& reading);

// The manifest as baked that `text` is, or that the signed envelope `text`
// carries, its signatures unchecked.
ToolResult<std::string> baked_manifest_text(std::string text, const std::string& where);

// Whether `transport` holds a complete copy of `release` under releases/:
// its manifest.json, copied last, is there.
ToolResult<bool> is_kept(Transport& transport, const Release& release);

// releases/{generated_at}/, where the release of `generated_at` is kept
// once replaced: the one place that names it.
std::string kept_release_dir(std::string_view generated_at);

// Whether `text` is a timestamp as manifests carry it (2026-03-01T08:05:09Z),
// and so a safe directory name under releases/.
bool is_release_timestamp(std::string_view text);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RELEASE_H_
