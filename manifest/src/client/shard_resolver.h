#ifndef MOSAICOR_MANIFEST_CLIENT_SHARD_RESOLVER_H_
#define MOSAICOR_MANIFEST_CLIENT_SHARD_RESOLVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "manifest/src/client/catalog_reader.h"
#include "manifest/src/client/client_error.h"
#include "manifest/src/client/manifest_reader.h"

namespace mosaicor {

// A schema 2 catalog_url_template with every {namespace_slug} filled in.
std::string fill_catalog_url(std::string_view url_template, std::string_view label);

// A schema 2 shard_url_template with every {sha256} (the 32 hex digits of the
// 16-byte digest) and {sha256_prefix2} (the first two of them) filled in.
std::string fill_shard_url(std::string_view url_template, std::span<const uint8_t, 16> digest);

// The schema 2 convention link of a resource: shards/{slug}/0x{ID}.bin.
std::string convention_link_path(std::string_view label, uint32_t file_id);

// Finds the shard of a resource in a published output directory from its
// namespace label and file id, the way a client does: schema 1 through the
// manifest's `shards` member, schema 2 through the namespace's catalog and
// the manifest's URL templates. Catalogs are read on first use and kept.
// Paths are relative to the output directory (and so to the manifest).
class ShardResolver {
 public:
  // Reads `output_dir`/manifest.json.
  static ClientResult<ShardResolver> open(const std::string& output_dir);

  ShardResolver(std::string output_dir, PublishedManifest manifest);

  const PublishedManifest& manifest() const { return manifest_; }

  ClientResult<std::string> shard_path(std::string_view label, uint32_t file_id);

  // Schema 2: where the namespace's catalog lies. Refused for a namespace
  // the manifest does not list, for a manifest without a catalog template,
  // and for schema 1.
  ClientResult<std::string> catalog_path(std::string_view label) const;

  // Schema 2: the namespace's catalog, read on first use.
  ClientResult<const CatalogContents*> catalog(std::string_view label);

 private:
  std::string dir_;
  PublishedManifest manifest_;
  std::map<std::string, CatalogContents, std::less<>> catalogs_;
  // Schema 1: shard key to its position in `shards`.
  std::unordered_map<std::string, size_t> shard_index_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_CLIENT_SHARD_RESOLVER_H_
