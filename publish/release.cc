#include "publish/release.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "publish/remote_path.h"
#include "common/bytes.h"

namespace mosaicor {

namespace {

bool is_lower_hex(std::string_view text, size_t digits) {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

ToolResult<void> add_schema1_shards(const Manifest& manifest, const std::string& where,
                                    Release& release) {
  for (const auto& [key, entry] : manifest.shards) {
    if (!is_lower_hex(entry.sha256, 64)) {
      return std::unexpected(ToolError::validation(
          fmt::format("{}: shard {} has a sha256 that is not 64 hex digits", where, key)));
    }
    release.shards.emplace(layout::shard_path_v1(entry.sha256), entry.size);
  }
  return {};
}

// The bytes of `path`, nothing when it is not there.
ToolResult<std::optional<std::string>> fetch_file(Transport& transport, const std::string& path,
                                                  uint64_t max_bytes) {
  auto fetched = transport.fetch(path, max_bytes);
  if (fetched) return std::move(fetched->bytes);
  if (fetched.error().kind() == ClientError::Kind::kNotFound) return std::nullopt;
  return std::unexpected(ToolError::validation(fetched.error().message()));
}

ToolResult<void> add_schema2_catalogs(const ManifestV2& manifest, Transport& transport,
                                      const std::string& dir, const std::string& where,
                                      const ReleaseReading& reading, Release& release) {
  for (const std::string& label : manifest.namespaces) {
    const std::string path = layout::catalog_path(label);
    if (!is_safe_list_path(path)) {
      return std::unexpected(ToolError::validation(
          fmt::format("{}: namespace {} cannot name a catalog file", where, label)));
    }
    MOSAICOR_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                              fetch_file(transport, dir + path, reading.max_catalog_bytes));
    if (!bytes) {
      if (reading.missing_catalogs_ok) continue;
      return std::unexpected(
          ToolError::validation(fmt::format("{}: catalog {} is missing", where, path)));
    }
    MOSAICOR_ASSIGN_OR_RETURN(CatalogContents contents, decode_catalog(as_bytes(*bytes)),
                     [&](const ClientError& error) {
                       return ToolError::validation(
                           fmt::format("{}: catalog {}: {}", where, path, error.message()));
                     });
    for (const CatalogEntry& entry : contents.entries) {
      release.shards.emplace(layout::shard_path_v2(entry.digest), entry.size);
    }
    release.catalogs.push_back({.label = label,
                                .path = path,
                                .bytes = std::move(*bytes),
                                .contents = std::move(contents)});
  }
  return {};
}

}  // namespace

const ReleaseCatalog* Release::catalog(const std::string& label) const {
  const auto found = std::ranges::find(catalogs, label, &ReleaseCatalog::label);
  return found == catalogs.end() ? nullptr : &*found;
}

bool is_release_timestamp(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

ToolResult<std::optional<Release>> read_release(Transport& transport, const std::string& dir,
                                                const std::string& where,
                                                const ReleaseReading& reading) {
  MOSAICOR_ASSIGN_OR_RETURN(
      std::optional<std::string> manifest_text,
      fetch_file(transport, dir + std::string(layout::kManifest), kManifestMaxBytes));
  if (!manifest_text) return std::nullopt;
  MOSAICOR_ASSIGN_OR_RETURN(PublishedManifest manifest, parse_manifest(*manifest_text),
                   [&](const ClientError& error) {
                     return ToolError::validation(
                         fmt::format("{}: manifest.json: {}", where, error.message()));
                   });
  Release release;
  release.version = manifest_version(manifest);
  std::visit(
      [&](const auto& document) {
        release.generated_at = document.generated_at;
        release.boot_sha256 = document.boot_pack.sha256;
        release.boot_size = document.boot_pack.size;
      },
      manifest);
  if (!is_release_timestamp(release.generated_at)) {
    return std::unexpected(ToolError::validation(
        fmt::format("{}: manifest.json: generated_at {} is not a timestamp", where,
                    quoted_form(release.generated_at))));
  }
  if (const auto* v1 = std::get_if<Manifest>(&manifest)) {
    MOSAICOR_RETURN_IF_ERROR(add_schema1_shards(*v1, where, release));
  } else {
    MOSAICOR_RETURN_IF_ERROR(add_schema2_catalogs(std::get<ManifestV2>(manifest), transport, dir,
                                                  where, reading, release));
  }
  release.manifest_text = std::move(*manifest_text);
  return release;
}

}  // namespace mosaicor
