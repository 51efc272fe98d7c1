#ifndef MOSAICOR_MANIFEST_MANIFEST_V1_H_
#define MOSAICOR_MANIFEST_MANIFEST_V1_H_

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mosaicor {

// The iteration numbers of the retail DAT files that went into the bundle;
// 0 for a DAT that was not an input.
struct ManifestSource {
  uint32_t portal_dat_iteration = 0;
  uint32_t cell_dat_iteration = 0;
  uint32_t local_dat_iteration = 0;
};

// The written boot.qma: its path relative to the manifest, its length and
// SHA-256 as read back, and the shard key of every packed entry.
struct BootPack {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  std::vector<std::string> covers;
};

// Where one resource's content lives in a schema 1 output.
struct ShardEntry {
  std::string sha256;
  uint64_t size = 0;
  std::string url;
};

// The schema 1 manifest. Members are rendered in declaration order.
struct ManifestV1 {
  uint32_t version = 1;
  std::string generated_at;
  ManifestSource source;
  BootPack boot_pack;
  // Shard key to entry, one per resource. The caller keeps the keys unique
  // and in ascending byte order; they are rendered in this order.
  std::vector<std::pair<std::string, ShardEntry>> shards;
};

// The manifest as pretty JSON (two-space indentation, no final line feed).
// The error is the JSON writer's text, e.g. for a string that is not UTF-8.
std::expected<std::string, std::string> render_manifest_v1(const ManifestV1& manifest);

// JSON objects shared by both manifest schemas.
void to_json(nlohmann::ordered_json& out, const ManifestSource& source);
void to_json(nlohmann::ordered_json& out, const BootPack& boot_pack);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_MANIFEST_V1_H_
