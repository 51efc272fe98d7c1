/*
 * Resolves a namespace label and file id to a shard's location and its expected size and digest,
 * then fetches the bytes and checks them against both. open reads the manifest through the
 * transport, and create keeps only schemas 1 and 2. Schema 1 looks the shard key up in an index
 * built once from the manifest's shard list. Schema 2 fetches the namespace's catalog, keeps it in
 * catalogs_, and fills the shard URL template from the entry's 16-byte digest. shard_path and
 * fetch both go through shard_ref, so they share the same lookup rules and errors.
 */
#include "client/shard_resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/read_limits.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The next search starts past the inserted value, so a value that itself contains the
  // placeholder is never rescanned and the loop ends.
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string fill_catalog_url(std::string_view url_template, std::string_view label) {
  std::string url(url_template);
  replace_all(url, "{namespace_slug}", namespace_slug(label));
  return url;
}

std::string fill_shard_url(std::string_view url_template, const DigestPrefix& digest) {
  const std::string hex = hex_encode_16(digest);
  std::string url(url_template);
  // The prefix is the first two of the 32 hex digits, so a digest whose hex starts with 3a turns
  // "shards/{sha256_prefix2}/{sha256}.bin" into shards/3a/ followed by the full hex and .bin.
  replace_all(url, "{sha256_prefix2}", std::string_view(hex).substr(0, 2));
  replace_all(url, "{sha256}", hex);
  return url;
}

ClientResult<ShardResolver> ShardResolver::open(Transport& transport) {
  MOSAICOR_ASSIGN_OR_RETURN(PublishedManifest manifest, fetch_manifest(transport));
  return create(transport, std::move(manifest));
}

ClientResult<ShardResolver> ShardResolver::create(Transport& transport, PublishedManifest manifest) {
  if (auto* v1 = std::get_if<ManifestV1>(&manifest)) return ShardResolver(transport, std::move(*v1));
  if (auto* v2 = std::get_if<ManifestV2>(&manifest)) return ShardResolver(transport, std::move(*v2));
  // Any other alternative of the published manifest is refused as malformed rather than as not
  // found.
  return std::unexpected(ClientError::malformed("a schema 3 tree holds its resources in packs, not shards"));
}

ShardResolver::ShardResolver(Transport& transport, ShardedManifest manifest)
    : transport_(&transport), manifest_(std::move(manifest)) {
  if (const ManifestV1* v1 = std::get_if<ManifestV1>(&manifest_)) {
    shard_index_.reserve(v1->shards.size());
    // emplace leaves an existing key alone, so if the shard list repeats a key, the first entry
    // wins.
    for (size_t i = 0; i < v1->shards.size(); ++i) shard_index_.emplace(v1->shards[i].first, i);
  }
}

ClientResult<std::string> ShardResolver::catalog_path(std::string_view label) const {
  const ManifestV2* v2 = std::get_if<ManifestV2>(&manifest_);
  if (v2 == nullptr) {
    return std::unexpected(ClientError::not_found("a schema 1 manifest has no namespace catalogs"));
  }
  // The label must match an entry of the manifest's namespace list exactly.
  if (std::find(v2->namespaces.begin(), v2->namespaces.end(), label) == v2->namespaces.end()) {
    return std::unexpected(ClientError::not_found(
        fmt::format("namespace {} is not in the manifest", quoted_form(label))));
  }
  if (!v2->catalog_url_template) {
    return std::unexpected(ClientError::not_found("the manifest gives no catalog_url_template"));
  }
  return fill_catalog_url(*v2->catalog_url_template, label);
}

ClientResult<const CatalogContents*> ShardResolver::catalog(std::string_view label) {
  // The transparent comparator lets a string_view find the label without building a string. A
  // failed fetch stores nothing, so a later call tries again.
  if (auto it = catalogs_.find(label); it != catalogs_.end()) return &it->second;
  MOSAICOR_ASSIGN_OR_RETURN(const std::string path, catalog_path(label));
  MOSAICOR_ASSIGN_OR_RETURN(CatalogContents contents, fetch_catalog(*transport_, path, kCatalogDefaultMaxBytes));
  // std::map nodes stay put when other nodes are inserted, so pointers returned by earlier calls
  // stay valid.
  return &catalogs_.emplace(std::string(label), std::move(contents)).first->second;
}

ClientResult<ShardResolver::ShardRef> ShardResolver::shard_ref(std::string_view label,
                                                               uint32_t file_id) {
  // The key is built for both schemas, because schema 2 error messages name it too, even though
  // schema 2 looks entries up by file id.
  const std::string key = format_shard_key(label, file_id);
  if (const ManifestV1* v1 = std::get_if<ManifestV1>(&manifest_)) {
    auto it = shard_index_.find(key);
    if (it == shard_index_.end()) {
      return std::unexpected(
          ClientError::not_found(fmt::format("{} is not in the manifest", quoted_form(key))));
    }
    const ShardEntry& entry = v1->shards[it->second].second;
    return ShardRef{entry.url, entry.size, entry.sha256};
  }
  MOSAICOR_ASSIGN_OR_RETURN(const CatalogContents* contents, catalog(label));
  const CatalogEntry* entry = contents->find(file_id);
  if (entry == nullptr) {
    return std::unexpected(ClientError::not_found(
        fmt::format("{} is not in the namespace's catalog", quoted_form(key))));
  }
  // shard_url_template is used without a check, unlike the optional catalog_url_template.
  return ShardRef{fill_shard_url(std::get<ManifestV2>(manifest_).shard_url_template, entry->digest),
                  entry->size, hex_encode_16(entry->digest)};
}

ClientResult<std::string> ShardResolver::shard_path(std::string_view label, uint32_t file_id) {
  MOSAICOR_ASSIGN_OR_RETURN(ShardRef ref, shard_ref(label, file_id));
  return std::move(ref.path);
}

ClientResult<std::string> ShardResolver::fetch(std::string_view label, uint32_t file_id) {
  MOSAICOR_ASSIGN_OR_RETURN(ShardRef ref, shard_ref(label, file_id));
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, transport_->fetch(ref.path));
  const std::string location = quoted_form(transport_->locate(ref.path));
  // The size is checked before hashing, so a file of the wrong length is refused without computing
  // its digest.
  if (file.bytes.size() != ref.size) {
    return std::unexpected(ClientError::malformed(fmt::format(
        "{} holds {} bytes, but {} has {}", location, file.bytes.size(),
        quoted_form(format_shard_key(label, file_id)), ref.size)));
  }
  const Sha256Digest digest =
      sha256({reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size()});
  // Only as many digest bytes as the expected hex covers are compared: 64 digits compare all 32
  // bytes of the SHA-256, and 32 digits compare the first 16.
  if (hex_lower(std::span(digest).first(ref.digest_hex.size() / 2)) != ref.digest_hex) {
    return std::unexpected(ClientError::malformed(
        fmt::format("{} does not hold the bytes of {}", location,
                    quoted_form(format_shard_key(label, file_id)))));
  }
  return std::move(file.bytes);
}

}  // namespace mosaicor
