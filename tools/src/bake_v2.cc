/*
 * Bakes a version 2 manifest in a fixed order: slug check, content-addressed shards, boot pack,
 * per-namespace symlinks, per-namespace catalogs, then manifest.json. Shards are keyed by the
 * first 16 bytes of each SHA-256 and stored as shards/<first hex pair>/<hex>.bin. write_shards_v2
 * also groups catalog entries by namespace; that grouping feeds first the link writer and then the
 * catalog writer, which consumes it. Links and catalogs replace earlier files by rename, and the
 * manifest is published last, so each earlier file stays whole until its replacement is complete.
 */
#include "tools/src/bake_v2.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "manifest/src/digest.h"
#include "manifest/src/shard_key.h"
#include "manifest/src/timestamp.h"
#include "tools/src/bake_v1.h"
#include "tools/src/boot_pack.h"
#include "tools/src/input_bundle.h"
#include "tools/src/phase.h"
#include "tools/src/progress.h"

namespace mosaicor {
namespace {

using Digest16 = std::array<uint8_t, 16>;

struct Digest16Hash {
  // Uses the digest's leading bytes as the hash. They come from SHA-256 and are already well
  // spread, and memcpy reads them without alignment concerns.
  size_t operator()(const Digest16& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof(h));
    return h;
  }
};

// The shard's path relative to a link directory: ../{p}/{h}.bin
std::string link_target(const std::string& hex) {
  // Links live in shards/<slug>/, so ../ climbs to shards/. For hex "ab3f…" the target is
  // ../ab/ab3f….bin.
  return fmt::format("../{}/{}.bin", std::string_view(hex).substr(0, 2), hex);
}

}  // namespace

ToolResult<void> check_namespace_slugs(const AssetBundle& bundle) {
  std::map<std::string, std::string> label_by_slug;
  std::optional<ResourceNamespace> previous;
  for (const auto& [key, bytes] : bundle.entries) {
    // Bundle entries of one namespace are adjacent, so each namespace is checked once, at its
    // first entry.
    if (previous && *previous == key.ns) continue;
    previous = key.ns;
    const std::string label(key.label());
    const std::string slug = namespace_slug(label);
    // As a directory name, "." or ".." would resolve to an existing directory instead of a new one
    // for this namespace.
    if (slug == "." || slug == "..") {
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace {} cannot be published: its slug {} is not a usable directory name",
          quoted_form(label), quoted_form(slug))));
    }
    // Two labels with one slug would share one link directory and one catalog file, so the second
    // label seen is refused, naming both.
    auto [it, inserted] = label_by_slug.emplace(slug, label);
    if (!inserted) {
      return std::unexpected(ToolError::validation(
          fmt::format("namespaces {} and {} cannot both be published: they share the slug {}",
                      quoted_form(it->second), quoted_form(label), quoted_form(slug))));
    }
  }
  return {};
}

ToolResult<ShardsV2> write_shards_v2(const AssetBundle& bundle, const OutputDir& output) {
  auto shards = open_subdir(output, "shards", "create shards dir");
  if (!shards) return std::unexpected(std::move(shards.error()));

  // Each prefix directory is created and opened once, on first use.
  std::array<std::optional<OutputDir>, 256> prefix_dirs;
  std::unordered_set<Digest16, Digest16Hash> written;
  written.reserve(bundle.entries.size());
  ShardsV2 result;
  std::vector<CatalogEntry>* group = nullptr;
  std::optional<ResourceNamespace> group_ns;

  Progress progress("writing shards", bundle.entries.size());
  for (const auto& [key, bytes] : bundle.entries) {
    progress.advance();
    const Sha256Digest full = sha256(bytes);
    CatalogEntry entry;
    // The catalog keeps only the first 16 bytes of the SHA-256 digest; deduplication and file
    // names both use this truncated digest.
    std::memcpy(entry.digest.data(), full.data(), entry.digest.size());
    entry.size = bytes.size();
    entry.file_id = key.file_id;

    if (written.insert(entry.digest).second) {
      const std::string hex = hex_encode_16(entry.digest);
      // Indexed by the first digest byte, which matches the directory named by the first two hex
      // characters, so at most 256 prefix directories are opened.
      std::optional<OutputDir>& prefix = prefix_dirs[entry.digest[0]];
      if (!prefix) {
        auto dir = open_subdir(*shards, hex.substr(0, 2), "create shard prefix dir");
        if (!dir) return std::unexpected(std::move(dir.error()));
        prefix = std::move(*dir);
      }
      if (auto ok = write_file_in(*prefix, hex + ".bin", bytes); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
    }
    // Entries of a namespace arrive together, so the group is looked up only when the namespace
    // changes.
    if (!group_ns || *group_ns != key.ns) {
      group_ns = key.ns;
      group = &result.grouping[key.ns];
    }
    // Every key gets a catalog entry, including keys whose bytes were already written under
    // another key.
    group->push_back(entry);
  }
  // Counts distinct truncated digests, so it is at most the entry count.
  result.distinct_shards = written.size();
  return result;
}

ToolResult<size_t> write_convention_symlinks(const NamespaceGrouping& grouping,
                                             const OutputDir& output) {
  // An empty grouping returns zero without creating shards/.
  if (grouping.empty()) return 0;
  auto shards = open_subdir(output, "shards", "create shards dir");
  if (!shards) return std::unexpected(std::move(shards.error()));

  size_t total = 0;
  for (const auto& [ns, entries] : grouping) total += entries.size();
  Progress progress("writing links", total);
  size_t links = 0;
  for (const auto& [ns, entries] : grouping) {
    auto dir = open_subdir(*shards, namespace_slug(ns.as_str()), "create symlink ns dir");
    if (!dir) return std::unexpected(std::move(dir.error()));
    for (const CatalogEntry& entry : entries) {
      // Named by file id as eight upper-case hex digits: id 0x1A gives 0x0000001A.bin.
      const std::string name = fmt::format("0x{:08X}.bin", entry.file_id);
      const std::string target = link_target(hex_encode_16(entry.digest));
      // Where an earlier run left something at the link's path, the link is
      // made under a temporary name and renamed over it, so a failure leaves
      // the earlier link in place for the manifest that still names it.
      const int dir_fd = dir->fd.get();
      const std::string temporary = "." + name + ".tmp";
      // The direct symlinkat is tried first; the temporary-and-rename path runs only when the name
      // is taken.
      bool made = ::symlinkat(target.c_str(), dir_fd, name.c_str()) == 0;
      // A temporary left by an earlier failed run is removed first, since symlinkat refuses a name
      // that already exists.
      if (!made && errno == EEXIST) {
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        made = ::symlinkat(target.c_str(), dir_fd, temporary.c_str()) == 0 &&
               ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) == 0;
      }
      if (!made) {
        // errno is saved before unlinkat can overwrite it.
        const int err = errno;
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return std::unexpected(ToolError::validation(
            fmt::format("symlink {} -> {}: {}", quoted_form(dir->child_path(name)), target,
                        IoError::from_errno(err).text)));
      }
      ++links;
      progress.advance();
    }
  }
  return links;
}

// The grouping is taken by value so each namespace's entries can be moved into its catalog.
ToolResult<std::vector<std::string>> write_namespace_catalogs(NamespaceGrouping grouping,
                                                              const OutputDir& output) {
  auto manifest_dir = open_subdir(output, "manifest", "create manifest dir");
  if (!manifest_dir) return std::unexpected(std::move(manifest_dir.error()));

  std::vector<std::string> labels;
  labels.reserve(grouping.size());
  Progress progress("writing catalogs", grouping.size());
  for (auto& [ns, entries] : grouping) {
    progress.advance();
    const std::string label(ns.as_str());
    labels.push_back(label);
    const NamespaceCatalog catalog = NamespaceCatalog::create(label, 0, std::move(entries));
    const std::string name = namespace_slug(label) + ".bin";
    const std::string path = manifest_dir->child_path(name);
    // Written whole under a temporary name, then renamed over the catalog an
    // earlier manifest may still name, so a failed write never leaves that
    // catalog torn. No catalog name ends in ".partial".
    const int dir_fd = manifest_dir->fd.get();
    const std::string temporary = name + ".partial";
    auto failed = [&](std::string_view what, const IoError& error) {
      ::unlinkat(dir_fd, temporary.c_str(), 0);
      return std::unexpected(
          ToolError::validation(fmt::format("{} {}: {}", what, quoted_form(path), error.text)));
    };
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    // Any leftover temporary was removed just above and the file is opened with truncation, so the
    // catalog starts empty.
    auto file = create_file_in(*manifest_dir, temporary);
    if (!file) return failed("create catalog", file.error());
    auto written = catalog.write_to(file->get());
    // The close result is checked, so a failure while closing counts as a failed write.
    if (written) written = file->close();
    if (!written) return failed("write catalog", written.error());
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
      return failed("create catalog", IoError::from_errno(errno));
    }
  }
  // The grouping is keyed by the stored namespace, whose order is the
  // labels' byte order.
  return labels;
}

ToolResult<BakeV2Result> shard_bundle_v2(const MosaicorOptions& options) {
  // start_bake supplies the open output directory and the bundle; the references below point into
  // start and stay valid while it lives.
  auto start = start_bake(options);
  if (!start) return std::unexpected(std::move(start.error()));
  const OutputDir& output = start->output;
  const AssetBundle& bundle = start->bundle;
  // Slugs are checked before anything is written, so a clash leaves no new shards behind.
  if (auto ok = check_namespace_slugs(bundle); !ok) return std::unexpected(std::move(ok.error()));

  BakeV2Result result;
  // entries counts bundle keys; distinct_shards below counts distinct digests, so identical
  // content counts once.
  result.entries = bundle.entries.size();
  ToolResult<ShardsV2> shards = [&] {
    Phase phase("shards");
    return write_shards_v2(bundle, output);
  }();
  if (!shards) return std::unexpected(std::move(shards.error()));
  result.distinct_shards = shards->distinct_shards;
  {
    Phase phase("boot pack");
    auto boot_pack = write_boot_pack(bundle, options.boot_landblock, options.output);
    if (!boot_pack) return std::unexpected(std::move(boot_pack.error()));
    result.boot_covers = boot_pack->covers.size();
    result.manifest.boot_pack = BootPackV2::from(std::move(*boot_pack));
  }
  {
    // Links run before catalogs because the catalog step moves the grouping out of shards.
    Phase phase("links");
    auto links = write_convention_symlinks(shards->grouping, output);
    if (!links) return std::unexpected(std::move(links.error()));
  }
  {
    Phase phase("catalogs");
    auto labels = write_namespace_catalogs(std::move(shards->grouping), output);
    if (!labels) return std::unexpected(std::move(labels.error()));
    result.namespaces = labels->size();
    result.manifest.namespaces = std::move(*labels);
  }
  result.manifest.generated_at = iso_8601_now();
  result.manifest.source = manifest_source(bundle);

  Phase phase("manifest");
  auto json = render_manifest_v2(result.manifest);
  if (!json) {
    return std::unexpected(
        ToolError::validation(fmt::format("serialize v2 manifest: {}", json.error())));
  }
  // Published last, after every file it can name is in place.
  if (auto published = publish_manifest(options.output, *json); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return result;
}

}  // namespace mosaicor
