#include "client/manifest_reader.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "client/json_fields.h"
#include "client/read_limits.h"
#include "manifest/layout.h"

namespace mosaicor {
namespace {

using nlohmann::ordered_json;

ClientResult<ManifestSource> read_source(const ordered_json& value, std::string path) {
  JsonFields f(value, std::move(path));
  ManifestSource source;
  f.u32("portal_dat_iteration", source.portal_dat_iteration)
      .u32("cell_dat_iteration", source.cell_dat_iteration)
      .u32("local_dat_iteration", source.local_dat_iteration);
  return f.finish(source);
}

ClientResult<BootPack> read_boot_pack(const ordered_json& value, std::string path) {
  JsonFields f(value, std::move(path));
  BootPack pack;
  f.text("url", pack.url).u64("size", pack.size).text("sha256", pack.sha256).text_list("covers", pack.covers);
  return f.finish(std::move(pack));
}

ClientResult<BootPackV2> read_boot_pack_v2(const ordered_json& value, std::string path) {
  JsonFields f(value, std::move(path));
  BootPackV2 pack;
  f.text("url", pack.url).u64("size", pack.size).text("sha256", pack.sha256);
  return f.finish(std::move(pack));
}

ClientResult<ShardEntry> read_shard_entry(const ordered_json& value, std::string path) {
  JsonFields f(value, std::move(path));
  ShardEntry entry;
  f.text("sha256", entry.sha256).u64("size", entry.size).text("url", entry.url);
  return f.finish(std::move(entry));
}

ClientResult<ManifestV1> read_manifest_v1(const ordered_json& doc) {
  JsonFields f(doc, "");
  ManifestV1 m;
  f.u32("version", m.version)
      .text("generated_at", m.generated_at)
      .object("source", m.source, read_source)
      .object("boot_pack", m.boot_pack, read_boot_pack)
      .each_member("shards", [&m](const std::string& key, const ordered_json& value,
                                  std::string path) -> ClientResult<void> {
        MOSAICOR_ASSIGN_OR_RETURN(ShardEntry entry, read_shard_entry(value, std::move(path)));
        m.shards.emplace_back(key, std::move(entry));
        return {};
      });
  return f.finish(std::move(m));
}

ClientResult<ManifestV2> read_manifest_v2(const ordered_json& doc) {
  JsonFields f(doc, "");
  ManifestV2 m;
  f.u32("version", m.version)
      .text("generated_at", m.generated_at)
      .object("source", m.source, read_source)
      .object("boot_pack", m.boot_pack, read_boot_pack_v2)
      .u32("catalog_version", m.catalog_version)
      .text_list("namespaces", m.namespaces)
      .text("shard_url_template", m.shard_url_template)
      .nullable_text("catalog_url_template", m.catalog_url_template);
  MOSAICOR_RETURN_IF_ERROR(f.finish(true));
  // Each namespace has one catalog: a repeat could only make a reader fetch
  // the same file again, as often as the document says.
  std::set<std::string_view> seen;
  for (const std::string& label : m.namespaces) {
    if (!seen.insert(label).second) {
      return std::unexpected(ClientError::malformed(
          fmt::format("namespace {} is listed more than once", quoted_form(label))));
    }
  }
  return m;
}

ClientResult<PublishedManifest> read_manifest_v3(std::string_view json) {
  auto m = parse_manifest_v3(json);
  if (!m) return std::unexpected(ClientError::malformed(std::move(m.error())));
  return std::move(*m);
}

}  // namespace

ClientResult<PublishedManifest> parse_manifest(std::string_view json, ManifestOrigin origin) {
  if (origin == ManifestOrigin::kSigned) return read_manifest_v3(json);
  ordered_json doc;
  try {
    doc = ordered_json::parse(json);
  } catch (const ordered_json::exception& e) {
    return std::unexpected(ClientError::malformed(fmt::format("not valid JSON: {}", e.what())));
  }
  uint32_t version = 0;
  JsonFields head(doc, "");
  MOSAICOR_RETURN_IF_ERROR(head.u32("version", version).finish(version));
  switch (version) {
    case 1:
      return read_manifest_v1(doc);
    case 2: {
      auto m = read_manifest_v2(doc);
      if (m && m->catalog_version != 1) {
        return std::unexpected(ClientError::malformed(fmt::format(
            "unsupported catalog_version {}; this reader knows catalog version 1", m->catalog_version)));
      }
      return m;
    }
    case 3:
      return read_manifest_v3(json);
    default:
      return std::unexpected(ClientError::malformed(
          fmt::format("unsupported manifest version {}; this reader knows versions 1, 2 and 3", version)));
  }
}

ClientResult<PublishedManifest> fetch_manifest(Transport& transport) {
  MOSAICOR_ASSIGN_OR_RETURN(FetchedFile file, transport.fetch(layout::kManifest, kManifestMaxBytes));
  MOSAICOR_ASSIGN_OR_RETURN(PublishedManifest manifest, parse_manifest(file.bytes),
                   [&transport](const ClientError& e) {
                     return e.within(quoted_form(transport.locate(layout::kManifest)));
                   });
  return manifest;
}

uint32_t manifest_version(const PublishedManifest& manifest) {
  return static_cast<uint32_t>(manifest.index()) + 1;
}

}  // namespace mosaicor
