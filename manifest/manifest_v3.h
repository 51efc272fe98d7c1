#ifndef MOSAICOR_MANIFEST_MANIFEST_V3_H_
#define MOSAICOR_MANIFEST_MANIFEST_V3_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest_v1.h"
#include "manifest/manifest_v2.h"

namespace mosaicor {

// A file the schema 3 manifest names: its path relative to manifest.json,
// its length and the 64 hex digits of its SHA-256.
struct PublishedFile {
  std::string url;
  uint64_t size = 0;
  std::string sha256;

  bool operator==(const PublishedFile&) const = default;
};

// The catalog versions a schema 3 manifest may declare: per-namespace
// catalogs (2), or the paged index that a head names (3).
inline constexpr uint32_t kCatalogVersionCatalogs = 2;
inline constexpr uint32_t kCatalogVersionIndex = 3;

// One namespace and its catalog (version 2).
struct NamespaceListing {
  std::string label;
  PublishedFile catalog;

  bool operator==(const NamespaceListing&) const = default;
};

// The schema 3 manifest, the one name in the tree whose content changes.
// Members are rendered in declaration order.
struct ManifestV3 {
  uint32_t version = 3;
  // One higher than the release it replaces in the same output directory.
  uint64_t release = 1;
  std::string generated_at;
  ManifestSource source;
  PublishedFile boot_pack;
  uint32_t catalog_version = kCatalogVersionCatalogs;
  // Ascending by label; empty in catalog version 3, whose head lists them.
  std::vector<NamespaceListing> namespaces;
  // A catalog entry's pack number is its index here. In catalog version 3
  // the index packs are among them.
  std::vector<PublishedFile> packs;
  // Catalog version 3: the index head, and the delta from the head of the
  // release this one replaced, when there was one.
  std::optional<PublishedFile> index;
  std::optional<PublishedFile> index_delta;
};

// Every file the manifest names beside itself: the boot pack, each
// namespace's catalog, the packs, then the index head and its delta.
std::vector<PublishedFile> named_files(const ManifestV3& manifest);

// Pretty JSON, two-space indentation, no final line feed.
std::expected<std::string, std::string> render_manifest_v3(const ManifestV3& manifest);

// Parses a version 3 document of catalog version 2 or 3. The error names
// the first member that is missing or mistyped by its path
// ("packs[2].size"); a url that leaves the tree (absolute, or with a ".."
// segment) or a sha256 that is not 64 lower case hex digits is refused, and
// so is a catalog version 3 manifest without `index` or with namespaces.
std::expected<ManifestV3, std::string> parse_manifest_v3(std::string_view json);

// Whether `json` is an object whose "version" is 3, whatever else it holds:
// which reader a manifest goes to.
bool declares_manifest_v3(std::string_view json);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_MANIFEST_V3_H_
