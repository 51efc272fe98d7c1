/*
 * Reads one published release from a transport into a Release. It fetches manifest.json under a
 * directory, unwraps a signed envelope when there is one and parses the manifest. Then, by schema,
 * it records shard paths (schema 1), fetches and decodes namespace catalogs (schema 2), or checks
 * every digest-named url and fetches, verifies and decodes the catalogs (schema 3). Every name
 * that ends up in a path is checked before it is read or recorded. read_release gives nothing for
 * an absent manifest; read_live_release also turns an unparseable one into a reason rather than an
 * error.
 */
#include "publish/release.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/manifest_v3.h"
#include "publish/remote_path.h"
#include "signing/envelope.h"
#include "signing/signed_manifest.h"
#include "common/bytes.h"

namespace mosaicor {

namespace {

// Schema 1 has no catalogs: the manifest itself lists every shard with its sha256 and size. The
// sha256 must be exactly 64 hex digits before it becomes part of a path, and the first bad one
// refuses the whole release. emplace keeps the first size when two shards share a sha256.
ToolResult<void> add_schema1_shards(const ManifestV1& manifest, const std::string& where,
                                    Release& release) {
  for (const auto& [key, entry] : manifest.shards) {
    if (!layout::is_hex_digits(entry.sha256, 64)) {
      return std::unexpected(ToolError::validation(
          fmt::format("{}: shard {} has a sha256 that is not 64 hex digits", where, key)));
    }
    release.content.emplace(layout::shard_path_v1(entry.sha256), entry.size);
  }
  return {};
}

// generated_at names a folder under releases/.
ToolResult<void> check_generated_at(const Release& release, const std::string& where) {
  // Called before the schema's files are looked at, so a manifest whose generated_at could not
  // name a folder is refused before any catalog is fetched.
  if (is_release_timestamp(release.generated_at)) return {};
  return std::unexpected(ToolError::validation(
      fmt::format("{}: manifest.json: generated_at {} is not a timestamp", where,
                  quoted_form(release.generated_at))));
}

// The bytes of `path`, nothing when it is not there.
ToolResult<std::optional<std::string>> fetch_file(Transport& transport, const std::string& path,
                                                  uint64_t max_bytes) {
  // Only a missing file becomes nothing; any other failure is a validation error carrying the
  // transport's message.
  auto fetched = transport.fetch(path, max_bytes);
  if (fetched) return std::move(fetched->bytes);
  if (fetched.error().kind() == ClientError::Kind::kNotFound) return std::nullopt;
  return std::unexpected(ToolError::validation(fetched.error().message()));
}

// The bytes of each of `paths`, nothing for one that is not there, read
// together: a remote reads them in a few runs rather than two each.
ToolResult<std::vector<std::optional<std::string>>> fetch_files(
    Transport& transport, std::span<const std::string> paths, uint64_t max_bytes) {
  // Sized up front so the callback can fill slot i, which belongs to paths[i], whatever order
  // fetch_each reports in; a slot stays empty for a missing file.
  std::vector<std::optional<std::string>> files(paths.size());
  // Only the first failure other than absence is kept; later results still arrive through the
  // callback and fill their slots, but they are dropped with the rest when the error is returned.
  std::optional<ToolError> failed;
  transport.fetch_each(
      paths,
      [&](size_t i, ClientResult<FetchedFile> result) {
        if (result) {
          files[i] = std::move(result->bytes);
        } else if (result.error().kind() != ClientError::Kind::kNotFound && !failed) {
          failed = ToolError::validation(result.error().message());
        }
      },
      max_bytes);
  if (failed) return std::unexpected(*failed);
  return files;
}

// Schema 2 catalogs sit at paths derived from namespace labels under `dir`, so each label is first
// checked to give a tree path. All catalogs are fetched in one batch, and each one read is decoded
// and its entries added to content as shard paths.
ToolResult<void> add_schema2_catalogs(const ManifestV2& manifest, Transport& transport,
                                      const std::string& dir, const std::string& where,
                                      const ReleaseReading& reading, Release& release) {
  std::vector<std::string> paths;
  for (const std::string& label : manifest.namespaces) {
    const std::string path = layout::catalog_path(label);
    if (!layout::is_tree_path(path)) {
      return std::unexpected(ToolError::validation(
          fmt::format("{}: namespace {} cannot name a catalog file", where, label)));
    }
    // paths[i] belongs to manifest.namespaces[i]; the second loop relies on that order.
    paths.push_back(dir + path);
  }
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> fetched,
                            fetch_files(transport, paths, reading.max_catalog_bytes));
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& label = manifest.namespaces[i];
    const std::string path = layout::catalog_path(label);
    std::optional<std::string>& bytes = fetched[i];
    if (!bytes) {
      // Recorded with `dir`, from the remote's root, while ReleaseCatalog::path below stays
      // relative to `dir`.
      release.missing_catalogs.push_back(dir + path);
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
      // emplace keeps the first size when two catalogs name the same digest.
      release.content.emplace(layout::shard_path_v2(entry.digest), entry.size);
    }
    release.catalogs.push_back({.label = label,
                                .path = path,
                                .bytes = std::move(*bytes),
                                .contents = std::move(contents)});
  }
  return {};
}

// Whether `file` lies where the formula gives for its digest; nothing else
// may reach an upload or delete list.
ToolResult<void> check_named_by_digest(const PublishedFile& file, const std::string& expected,
                                       const std::string& where, std::string_view what) {
  // Both must hold: the url equals the formula's path, and is_tree_path accepts it.
  if (file.url == expected && layout::is_tree_path(file.url)) return {};
  return std::unexpected(ToolError::validation(fmt::format(
      "{}: manifest.json: {} url {} is not {}", where, what, quoted_form(file.url),
      quoted_form(expected))));
}

// Names use only the first 32 characters of sha256, the first half of its 64 hex digits; a shorter
// string is taken whole.
std::string_view name_digest(const PublishedFile& file) {
  return std::string_view(file.sha256).substr(0, 32);
}

// The files of a schema 3 manifest. Every catalog is read and checked
// against the size and SHA-256 the manifest gives it, then decoded. Named
// by their digests, they stay where the urls say for a release kept under
// releases/ too.
ToolResult<void> add_schema3(const ManifestV3& manifest, Transport& transport,
                             const std::string& where, const ReleaseReading& reading,
                             Release& release) {
  // A schema 3 boot pack lives at its digest's url, replacing the boot.qma that release_from_text
  // set.
  release.number = manifest.release;
  release.boot_path = manifest.boot_pack.url;
  MOSAICOR_RETURN_IF_ERROR(check_named_by_digest(
      manifest.boot_pack, layout::boot_path_v3(name_digest(manifest.boot_pack)), where,
      "boot_pack"));
  // One misnamed pack refuses the whole release.
  for (const PublishedFile& pack : manifest.packs) {
    MOSAICOR_RETURN_IF_ERROR(
        check_named_by_digest(pack, layout::pack_path(name_digest(pack)), where, "pack"));
    release.content.emplace(pack.url, pack.size);
  }
  // Catalog version 3: the head and the delta, named by their digests, go
  // with the packs whose pages they name.
  if (manifest.index) {
    MOSAICOR_RETURN_IF_ERROR(check_named_by_digest(
        *manifest.index, layout::index_head_path(name_digest(*manifest.index)), where, "index"));
    release.content.emplace(manifest.index->url, manifest.index->size);
  }
  if (manifest.index_delta) {
    MOSAICOR_RETURN_IF_ERROR(check_named_by_digest(*manifest.index_delta,
                                                   layout::index_delta_path(name_digest(*manifest.index_delta)),
                                                   where, "index_delta"));
    release.content.emplace(manifest.index_delta->url, manifest.index_delta->size);
  }
  std::vector<std::string> paths;
  // Views into the manifest's own labels, which outlive this set.
  std::set<std::string_view> labels;
  for (const NamespaceListing& listing : manifest.namespaces) {
    const PublishedFile& file = listing.catalog;
    MOSAICOR_RETURN_IF_ERROR(check_named_by_digest(
        file, layout::catalog_path_v3(listing.label, name_digest(file)), where,
        fmt::format("namespace {} catalog", quoted_form(listing.label))));
    // The url check runs first, so a repeated label with a wrong url fails on the url rather than
    // on the repeat.
    if (!labels.insert(listing.label).second) {
      return std::unexpected(ToolError::validation(fmt::format(
          "{}: manifest.json: namespace {} is listed more than once", where,
          quoted_form(listing.label))));
    }
    // Fetched as the url gives it, with no `dir` prefix.
    paths.push_back(file.url);
  }
  // A catalog is never larger than its cap, whatever the manifest says.
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> fetched,
                            fetch_files(transport, paths, reading.max_catalog_bytes));
  for (size_t i = 0; i < paths.size(); ++i) {
    const NamespaceListing& listing = manifest.namespaces[i];
    const PublishedFile& file = listing.catalog;
    std::optional<std::string>& bytes = fetched[i];
    if (!bytes) {
      release.missing_catalogs.push_back(file.url);
      if (reading.missing_catalogs_ok) continue;
      return std::unexpected(
          ToolError::validation(fmt::format("{}: catalog {} is missing", where, file.url)));
    }
    // Size and SHA-256 must both match before decoding, so bytes that differ from what the
    // manifest vouches for are never parsed.
    if (bytes->size() != file.size || sha256_hex(as_bytes(*bytes)) != file.sha256) {
      return std::unexpected(ToolError::validation(fmt::format(
          "{}: catalog {}: size or SHA-256 differ from manifest.json", where, file.url)));
    }
    MOSAICOR_ASSIGN_OR_RETURN(const PackedCatalog catalog, decode_packed_catalog(as_bytes(*bytes)),
                              [&](const std::string& error) {
                                return ToolError::validation(
                                    fmt::format("{}: catalog {}: {}", where, file.url, error));
                              });
    // The decoded catalog must count as many packs as manifest.packs holds, e.g. 12 against 12;
    // any other count refuses the release.
    if (catalog.pack_count != manifest.packs.size()) {
      return std::unexpected(ToolError::validation(fmt::format(
          "{}: catalog {} counts {} packs, manifest.json lists {}", where, file.url,
          catalog.pack_count, manifest.packs.size())));
    }
    // contents is left default: a schema 3 catalog is kept as its bytes only.
    release.catalogs.push_back({.label = listing.label, .path = file.url, .bytes = std::move(*bytes)});
  }
  return {};
}

}  // namespace

// Starts from content, so a boot or catalog path already there keeps content's size, since emplace
// never overwrites. Catalog sizes are the bytes actually read, which for schema 3 were checked
// equal to the manifest's.
FileSizes Release::named_files() const {
  FileSizes files = content;
  files.emplace(boot_path, boot_size);
  for (const ReleaseCatalog& catalog : catalogs) files.emplace(catalog.path, catalog.bytes.size());
  return files;
}

// A number of 0, the default before schema 3, leaves the number out.
std::string Release::name() const {
  return number == 0 ? fmt::format("release {}", generated_at)
                     : fmt::format("release {}, {}", number, generated_at);
}

// Linear search by label; the first match wins, and the pointer stays valid only while catalogs is
// not changed.
const ReleaseCatalog* Release::catalog(const std::string& label) const {
  const auto found = std::ranges::find(catalogs, label, &ReleaseCatalog::label);
  return found == catalogs.end() ? nullptr : &*found;
}

// Ends in a slash so a file name can be appended directly, as is_kept does with manifest.json.
std::string kept_release_dir(std::string_view generated_at) {
  return fmt::format("releases/{}/", generated_at);
}

ToolResult<std::string> baked_manifest_text(std::string text, const std::string& where) {
  // A bare manifest comes back unchanged; an envelope gives its payload's manifest, with unwrap
  // errors prefixed by `where`.
  if (!is_envelope(text)) return text;
  MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload, unwrap_signed_manifest(text),
                            [&](const std::string& e) {
                              return ToolError::validation(fmt::format("{}: {}", where, e));
                            });
  return std::move(payload.manifest);
}

ToolResult<bool> is_kept(Transport& transport, const Release& release) {
  // Only presence counts: the copy's bytes are neither parsed nor compared with `release`. A fetch
  // failure other than absence is an error, not false.
  MOSAICOR_ASSIGN_OR_RETURN(
      const std::optional<std::string> copy,
      fetch_file(transport, kept_release_dir(release.generated_at) + std::string(layout::kManifest),
                 kManifestMaxBytes));
  return copy.has_value();
}

bool is_release_timestamp(std::string_view text) {
  // Shape only: each 'd' must be a digit and every other character must match exactly, so
  // "2026-03-01T08:05:09Z" passes and so would "9999-99-99T99:99:99Z"; ranges are not checked.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    // Cast to unsigned char first, since std::isdigit of a negative char is undefined.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

namespace {

// The release whose manifest.json, found in `dir`, is `text`.
ToolResult<Release> release_from_text(std::string text, Transport& transport,
                                      const std::string& dir, const std::string& where,
                                      const ReleaseReading& reading) {
  std::optional<std::string> manifest_text = std::move(text);
  Release release;
  if (is_envelope(*manifest_text)) {
    MOSAICOR_ASSIGN_OR_RETURN(SignedManifest payload, unwrap_signed_manifest(*manifest_text),
                              [&](const std::string& e) {
                                return ToolError::validation(fmt::format("{}: {}", where, e));
                              });
    release.signed_version = payload.version;
    // After the exchange, manifest_text holds the payload's manifest and envelope holds the text
    // as served.
    release.envelope = std::exchange(*manifest_text, std::move(payload.manifest));
  }
  MOSAICOR_ASSIGN_OR_RETURN(PublishedManifest manifest, parse_manifest(*manifest_text),
                   [&](const ClientError& error) {
                     return ToolError::validation(
                         fmt::format("{}: manifest.json: {}", where, error.message()));
                   });
  release.version = manifest_version(manifest);
  // The schema 1 and 2 place; add_schema3 replaces it with the boot pack's url.
  release.boot_path = layout::kBootPack;
  // Every schema's document carries generated_at and a boot_pack, so one generic lambda reads
  // them.
  std::visit(
      [&](const auto& document) {
        release.generated_at = document.generated_at;
        release.boot_sha256 = document.boot_pack.sha256;
        release.boot_size = document.boot_pack.size;
      },
      manifest);
  MOSAICOR_RETURN_IF_ERROR(check_generated_at(release, where));
  if (const auto* v1 = std::get_if<ManifestV1>(&manifest)) {
    MOSAICOR_RETURN_IF_ERROR(add_schema1_shards(*v1, where, release));
  } else if (const auto* v2 = std::get_if<ManifestV2>(&manifest)) {
    MOSAICOR_RETURN_IF_ERROR(add_schema2_catalogs(*v2, transport, dir, where, reading, release));
  } else {
    MOSAICOR_RETURN_IF_ERROR(
        add_schema3(std::get<ManifestV3>(manifest), transport, where, reading, release));
  }
  release.manifest_text = std::move(*manifest_text);
  return release;
}

// Why `text` cannot be read as a manifest.json, bare or in a signed
// envelope: not JSON (empty, cut short), or not a manifest of a known
// schema. Empty when it can.
std::string manifest_problem(std::string text) {
  // An unwrap error is returned as is, with no "manifest.json:" prefix, while a parse error
  // carries one; read_live_release adds `where` to both.
  if (is_envelope(text)) {
    auto payload = unwrap_signed_manifest(text);
    if (!payload) return payload.error();
    text = std::move(payload->manifest);
  }
  const auto manifest = parse_manifest(text);
  return manifest ? "" : fmt::format("manifest.json: {}", manifest.error().message());
}

}  // namespace

ToolResult<std::optional<Release>> read_release(Transport& transport, const std::string& dir,
                                                const std::string& where,
                                                const ReleaseReading& reading) {
  MOSAICOR_ASSIGN_OR_RETURN(
      std::optional<std::string> text,
      fetch_file(transport, dir + std::string(layout::kManifest), kManifestMaxBytes));
  // No manifest.json means no release here; a manifest that is there but cannot be read is an
  // error.
  if (!text) return std::nullopt;
  return release_from_text(std::move(*text), transport, dir, where, reading);
}

ToolResult<LiveRelease> read_live_release(Transport& transport, const std::string& dir,
                                          const std::string& where,
                                          const ReleaseReading& reading) {
  MOSAICOR_ASSIGN_OR_RETURN(
      std::optional<std::string> text,
      fetch_file(transport, dir + std::string(layout::kManifest), kManifestMaxBytes));
  // Both fields empty: there is no manifest.json.
  if (!text) return LiveRelease{};
  // A copy of `*text` goes to manifest_problem, so a readable manifest is parsed twice: once to
  // tell whether it reads at all, once to build the release.
  if (std::string problem = manifest_problem(*text); !problem.empty()) {
    return LiveRelease{.unreadable = fmt::format("{}: {}", where, problem)};
  }
  // A readable manifest can still fail here, e.g. on a bad generated_at or a missing catalog, and
  // that is an error, not `unreadable`.
  MOSAICOR_ASSIGN_OR_RETURN(Release release,
                            release_from_text(std::move(*text), transport, dir, where, reading));
  return LiveRelease{.release = std::move(release)};
}

}  // namespace mosaicor
