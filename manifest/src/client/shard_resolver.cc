/*
 * Maps a namespace label and file id to a resource's shard path, relative to a published output
 * directory. open reads manifest.json, and the constructor indexes a schema 1 manifest's shards by
 * key. For schema 1, shard_path looks its formatted key up in that index. For schema 2 it goes
 * through catalog, which finds the file via catalog_path, reads it once and keeps it in catalogs_,
 * and then fills the shard URL template with the entry's digest.
 */
#include "manifest/src/client/shard_resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "manifest/src/digest.h"
#include "manifest/src/shard_key.h"

namespace mosaicor {
namespace {

// Each search resumes just past the inserted value, so a value that itself contains the
// placeholder is not replaced again. With "{x}" as both placeholder and value, the loop ends after
// one replacement.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string join(const std::string& dir, const std::string& relative) {
  // An empty dir leaves the relative path unchanged, and a trailing '/' is not doubled: "out" and
  // "manifest.json" give "out/manifest.json".
  return dir.empty() || dir.ends_with('/') ? dir + relative : dir + "/" + relative;
}

}  // namespace

std::string fill_catalog_url(std::string_view url_template, std::string_view label) {
  std::string url(url_template);
  replace_all(url, "{namespace_slug}", namespace_slug(label));
  return url;
}

std::string fill_shard_url(std::string_view url_template, std::span<const uint8_t, 16> digest) {
  const std::string hex = hex_encode_16(digest);
  std::string url(url_template);
  replace_all(url, "{sha256_prefix2}", std::string_view(hex).substr(0, 2));
  replace_all(url, "{sha256}", hex);
  return url;
}

std::string convention_link_path(std::string_view label, uint32_t file_id) {
  // Label "eor/portal" with id 0x01000001 gives "shards/eor-portal/0x01000001.bin".
  return fmt::format("shards/{}/0x{:08X}.bin", namespace_slug(label), file_id);
}

ClientResult<ShardResolver> ShardResolver::open(const std::string& output_dir) {
  auto manifest = read_manifest_file(join(output_dir, "manifest.json"));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ShardResolver(output_dir, std::move(*manifest));
}

ShardResolver::ShardResolver(std::string output_dir, PublishedManifest manifest)
    : dir_(std::move(output_dir)), manifest_(std::move(manifest)) {
  if (const Manifest* v1 = std::get_if<Manifest>(&manifest_)) {
    shard_index_.reserve(v1->shards.size());
    // When a key is listed twice, emplace keeps its first position, so lookups return the first
    // listed shard.
    for (size_t i = 0; i < v1->shards.size(); ++i) shard_index_.emplace(v1->shards[i].first, i);
  }
}

ClientResult<std::string> ShardResolver::catalog_path(std::string_view label) const {
  const ManifestV2* v2 = std::get_if<ManifestV2>(&manifest_);
  if (v2 == nullptr) {
    return std::unexpected(ClientError::not_found("a schema 1 manifest has no namespace catalogs"));
  }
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
  // Only successful reads are kept, so after a failed path or read the next call tries again. The
  // std::less<> comparator lets a string_view be looked up without building a string.
  if (auto it = catalogs_.find(label); it != catalogs_.end()) return &it->second;
  auto path = catalog_path(label);
  if (!path) return std::unexpected(std::move(path.error()));
  auto contents = read_catalog_file(join(dir_, *path));
  if (!contents) return std::unexpected(std::move(contents.error()));
  // Later inserts into the std::map leave existing nodes in place, so the returned pointer stays
  // valid while more catalogs are read.
  return &catalogs_.emplace(std::string(label), std::move(*contents)).first->second;
}

ClientResult<std::string> ShardResolver::shard_path(std::string_view label, uint32_t file_id) {
  // Schema 1 looks this key up; schema 2 uses it only in error messages.
  const std::string key = format_shard_key(label, file_id);
  if (const Manifest* v1 = std::get_if<Manifest>(&manifest_)) {
    auto it = shard_index_.find(key);
    if (it == shard_index_.end()) {
      return std::unexpected(
          ClientError::not_found(fmt::format("{} is not in the manifest", quoted_form(key))));
    }
    return v1->shards[it->second].second.url;
  }
  auto contents = catalog(label);
  if (!contents) return std::unexpected(std::move(contents.error()));
  const CatalogEntry* entry = (*contents)->find(file_id);
  if (entry == nullptr) {
    return std::unexpected(ClientError::not_found(
        fmt::format("{} is not in the namespace's catalog", quoted_form(key))));
  }
  // Reaching this line means catalog succeeded, and catalog_path refuses anything but a
  // ManifestV2, so this std::get finds that alternative.
  return fill_shard_url(std::get<ManifestV2>(manifest_).shard_url_template, entry->digest);
}

}  // namespace mosaicor
