#ifndef MOSAICOR_CLIENT_SHARD_RESOLVER_H_
#define MOSAICOR_CLIENT_SHARD_RESOLVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/catalog_reader.h"
#include "client/client_error.h"
#include "client/manifest_reader.h"
#include "client/transport.h"
#include "manifest/digest.h"

namespace mosaicor {

// A schema 2 catalog_url_template with every {namespace_slug} filled in.
std::string fill_catalog_url(std::string_view url_template, std::string_view label);

// A schema 2 shard_url_template with every {sha256} (the 32 hex digits of the
// 16-byte digest) and {sha256_prefix2} (the first two of them) filled in.
std::string fill_shard_url(std::string_view url_template, const DigestPrefix& digest);

// A manifest whose resources lie in shards: schema 1 or 2. Schema 3's lie
// in packs, which PackReader (pack_reader.h) reads.
using ShardedManifest = std::variant<ManifestV1, ManifestV2>;

// Finds and fetches the shard of a resource in a published tree from its
// namespace label and file id, the way a client does: schema 1 through the
// manifest's `shards` member, schema 2 through the namespace's catalog and
// the manifest's URL templates. Catalogs are fetched on first use and kept.
// Paths are relative to the tree's root (and so to the manifest); the
// transport decides whether that is a directory or an HTTP origin.
class ShardResolver {
 public:
  // Fetches the tree's manifest.json, then as create. The transport must
  // outlive the resolver.
  static ClientResult<ShardResolver> open(Transport& transport);
  // A resolver for `manifest`; a schema 3 one is refused.
  static ClientResult<ShardResolver> create(Transport& transport, PublishedManifest manifest);

  ShardResolver(Transport& transport, ShardedManifest manifest);

  const ShardedManifest& manifest() const { return manifest_; }

  ClientResult<std::string> shard_path(std::string_view label, uint32_t file_id);

  // The resource's bytes, fetched from its shard and refused unless their
  // length and digest are those the manifest or catalog gives.
  ClientResult<std::string> fetch(std::string_view label, uint32_t file_id);

  // Schema 2: where the namespace's catalog lies. Refused for a namespace
  // the manifest does not list, for a manifest without a catalog template,
  // and for schema 1.
  ClientResult<std::string> catalog_path(std::string_view label) const;

  // Schema 2: the namespace's catalog, fetched on first use.
  ClientResult<const CatalogContents*> catalog(std::string_view label);

 private:
  // Where the resource's shard lies and what it must hold.
  struct ShardRef {
    std::string path;
    uint64_t size;
    std::string digest_hex;  // schema 1: 64 digits; schema 2: 32
  };
  ClientResult<ShardRef> shard_ref(std::string_view label, uint32_t file_id);

  Transport* transport_;
  ShardedManifest manifest_;
  std::map<std::string, CatalogContents, std::less<>> catalogs_;
  // Schema 1: shard key to its position in `shards`.
  std::unordered_map<std::string, size_t> shard_index_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLIENT_SHARD_RESOLVER_H_
