#include "manifest/layout.h"

#include <fmt/format.h>

#include "manifest/digest.h"
#include "manifest/shard_key.h"

namespace mosaicor::layout {

std::string shard_path_v1(std::string_view sha256_hex) {
  return fmt::format("{}/{}.bin", kShardsDir, sha256_hex);
}

std::string shard_prefix(std::string_view digest_hex) {
  return std::string(digest_hex.substr(0, 2));
}

std::string shard_file_name(std::string_view digest_hex) {
  return fmt::format("{}.bin", digest_hex);
}

std::string shard_path_v2(std::string_view digest_hex) {
  return fmt::format("{}/{}/{}.bin", kShardsDir, digest_hex.substr(0, 2), digest_hex);
}

std::string shard_path_v2(const DigestPrefix& digest) {
  return shard_path_v2(hex_encode_16(digest));
}

std::string link_dir(std::string_view label) {
  return fmt::format("{}/{}", kShardsDir, namespace_slug(label));
}

std::string link_name(uint32_t file_id) { return fmt::format("0x{:08X}.bin", file_id); }

std::string link_path(std::string_view label, uint32_t file_id) {
  return fmt::format("{}/{}", link_dir(label), link_name(file_id));
}

std::string link_target(std::string_view digest_hex) {
  return fmt::format("../{}/{}.bin", digest_hex.substr(0, 2), digest_hex);
}

std::string catalog_name(std::string_view label) {
  return fmt::format("{}.bin", namespace_slug(label));
}

std::string catalog_path(std::string_view label) {
  return fmt::format("{}/{}", kCatalogDir, catalog_name(label));
}

std::string pack_path(std::string_view digest_hex) {
  return fmt::format("{}/{}.pack", kPacksDir, digest_hex);
}

std::string boot_path_v3(std::string_view digest_hex) {
  return fmt::format("{}/{}.qma", kBootDir, digest_hex);
}

std::string catalog_path_v3(std::string_view label, std::string_view digest_hex) {
  return fmt::format("{}/{}.{}.bin", kCatalogDir, namespace_slug(label), digest_hex);
}

}  // namespace mosaicor::layout
