/*
 * Bakes schema 2. Shards go under a directory chosen by the first digest byte, each resource also
 * gets a link named by its file id under its namespace's slug directory, and each namespace gets a
 * catalog file. shard_bundle_v2 first rejects unusable or clashing slugs, then runs the shard,
 * boot pack, link and catalog phases in that order, and publishes the manifest last.
 * write_shards_v2 builds the NamespaceGrouping that the link and catalog steps both consume. The
 * catalog step takes that grouping by value and moves its entries out, so it must run after the
 * links.
 */
#include "bake/bake_v2.h"

#include <array>
#include <cstring>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/shard_key.h"
#include "manifest/timestamp.h"
#include "bake/bake_steps.h"
#include "bake/boot_pack.h"
#include "cli/phase.h"
#include "cli/progress.h"

namespace mosaicor {
namespace {


}  // namespace

ToolResult<void> check_namespace_slugs(const AssetBundle& bundle) {
  std::map<std::string, std::string> label_by_slug;
  std::optional<ResourceNamespace> previous;
  for (const auto& [key, bytes] : bundle.entries) {
    // Bundle order is label order, so the entries of one namespace are adjacent. Each namespace is
    // therefore checked once, at its first entry.
    if (previous && *previous == key.ns) continue;
    previous = key.ns;
    const std::string label(key.label());
    const std::string slug = namespace_slug(label);
    // Its catalog and convention links are named by the slug.
    if (!layout::is_tree_path(slug)) {
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace {} cannot be published: its slug {} is not a usable directory name",
          quoted_form(label), quoted_form(slug))));
    }
    // If a second label maps to a slug already seen, emplace finds the first label, and the error
    // names both labels.
    auto [it, inserted] = label_by_slug.emplace(slug, label);
    if (!inserted) {
      return std::unexpected(ToolError::validation(
          fmt::format("namespaces {} and {} cannot both be published: they share the slug {}",
                      quoted_form(it->second), quoted_form(label), quoted_form(slug))));
    }
  }
  return {};
}

ToolResult<ShardsV2> write_shards_v2(const AssetBundle& bundle, OutputTree& tree) {
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir shards,
                   tree.open_subdir(tree.root(), layout::kShardsDir, "create shards dir"));

  // Each prefix directory is created and opened once, on first use.
  std::array<std::optional<OutputDir>, 256> prefix_dirs;
  // Keyed by the truncated digest that catalogs store, not by the full SHA-256.
  std::unordered_set<DigestPrefix, DigestPrefixHash> written;
  written.reserve(bundle.entries.size());
  ShardsV2 result;
  WriteCounts counts;
  // group caches the current namespace's vector, so the map is looked up once per run of equal
  // namespaces rather than once per entry. The pointer stays valid because std::map never moves
  // its elements on insert.
  std::vector<CatalogEntry>* group = nullptr;
  std::optional<ResourceNamespace> group_ns;

  Progress progress("writing shards", bundle.entries.size());
  tree.begin_shards(bundle.entries.size());
  for (const auto& [key, bytes] : bundle.entries) {
    progress.advance();
    const Sha256Digest full = sha256(bytes);
    CatalogEntry entry;
    // Only as many leading digest bytes as entry.digest holds are kept.
    std::memcpy(entry.digest.data(), full.data(), entry.digest.size());
    entry.size = bytes.size();
    entry.file_id = key.file_id;

    if (written.insert(entry.digest).second) {
      const std::string hex = hex_encode_16(entry.digest);
      // The slot is chosen by the first digest byte, so the 256 slots cover every possible value.
      std::optional<OutputDir>& prefix = prefix_dirs[entry.digest[0]];
      if (!prefix) {
        MOSAICOR_ASSIGN_OR_RETURN(prefix, tree.open_subdir(shards, layout::shard_prefix(hex),
                                                  "create shard prefix dir"));
      }
      MOSAICOR_ASSIGN_OR_RETURN(const bool wrote,
                       tree.put_content_file(*prefix, layout::shard_file_name(hex), entry.digest,
                                             bytes));
      counts.add(wrote);
    }
    // A namespace change starts a new group; entries are appended in bundle order, so each vector
    // stays in ascending file id order.
    if (!group_ns || *group_ns != key.ns) {
      group_ns = key.ns;
      group = &result.grouping[key.ns];
    }
    group->push_back(entry);
  }
  tree.end_shards();
  log_write_counts("shards", counts);
  // Counts distinct digests, including those whose files were already on disk.
  result.distinct_shards = written.size();
  return result;
}

ToolResult<size_t> write_convention_symlinks(const NamespaceGrouping& grouping, OutputTree& tree) {
  // An empty grouping returns 0 before the shards directory is even opened.
  if (grouping.empty()) return 0;
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir shards,
                   tree.open_subdir(tree.root(), layout::kShardsDir, "create shards dir"));

  size_t total = 0;
  // The total is summed first so the progress bar knows its length; the same total is the return
  // value.
  for (const auto& [ns, entries] : grouping) total += entries.size();
  Progress progress("writing links", total);
  WriteCounts counts;
  std::vector<LinkSpec> links;
  for (const auto& [ns, entries] : grouping) {
    const std::string slug = namespace_slug(ns.as_str());
    MOSAICOR_ASSIGN_OR_RETURN(const OutputDir dir, tree.open_subdir(shards, slug, "create symlink ns dir"));
    // links is cleared and reused across namespaces, keeping its capacity.
    links.clear();
    links.reserve(entries.size());
    for (const CatalogEntry& entry : entries) {
      links.push_back(LinkSpec{layout::link_name(entry.file_id),
                               layout::link_target(hex_encode_16(entry.digest))});
    }
    // put_links reports its own written and unchanged counts, which are added to this phase's
    // totals.
    MOSAICOR_ASSIGN_OR_RETURN(const WriteCounts made, tree.put_links(shards, slug, dir, links));
    counts.written += made.written;
    counts.unchanged += made.unchanged;
    // Progress moves by a whole namespace at a time.
    progress.advance(entries.size());
  }
  log_write_counts("links", counts);
  return total;
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(NamespaceGrouping grouping,
                                                              OutputTree& tree) {
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir manifest_dir,
                   tree.open_subdir(tree.root(), layout::kCatalogDir, "create manifest dir"));

  std::vector<std::string> labels;
  labels.reserve(grouping.size());
  WriteCounts counts;
  Progress progress("writing catalogs", grouping.size());
  for (auto& [ns, entries] : grouping) {
    progress.advance();
    const std::string label(ns.as_str());
    labels.push_back(label);
    // entries is moved out of the grouping, which this function owns by value.
    const NamespaceCatalog catalog = NamespaceCatalog::create(label, 0, std::move(entries));
    const std::string name = layout::catalog_name(label);
    const std::string path = manifest_dir.child_path(name);
    // stage_file gets separate failure contexts for creating and for writing, and both name the
    // catalog's path.
    MOSAICOR_ASSIGN_OR_RETURN(const bool wrote,
                     tree.stage_file(manifest_dir, name, catalog.encode_file(),
                                     FailureContext::file("create catalog", path),
                                     FailureContext::file("write catalog", path)));
    // The returned flag is tallied by counts, which log_write_counts reports for the catalog
    // phase.
    counts.add(wrote);
  }
  log_write_counts("catalogs", counts);
  // The grouping is keyed by the stored namespace, whose order is the
  // labels' byte order.
  return labels;
}

ToolResult<BakeV2Result> shard_bundle_v2(const MosaicorOptions& options) {
  MOSAICOR_ASSIGN_OR_RETURN(BakeStart start, start_bake(options));
  OutputTree& tree = start.tree;
  const AssetBundle& bundle = start.bundle;
  // Slugs are checked before any shard, link or catalog is written, so a clash fails the bake with
  // those directories untouched.
  MOSAICOR_RETURN_IF_ERROR(check_namespace_slugs(bundle));

  BakeV2Result result;
  result.entries = bundle.entries.size();
  ShardsV2 shards;
  {
    Phase phase("shards");
    MOSAICOR_ASSIGN_OR_RETURN(shards, write_shards_v2(bundle, tree));
  }
  result.distinct_shards = shards.distinct_shards;
  {
    Phase phase("boot pack");
    MOSAICOR_ASSIGN_OR_RETURN(BootPack boot_pack, write_boot_pack(bundle, options.boot_landblock, tree));
    // The cover count is taken before the boot pack is moved into its schema 2 form.
    result.boot_covers = boot_pack.covers.size();
    result.manifest.boot_pack = BootPackV2::from(std::move(boot_pack));
  }
  {
    Phase phase("links");
    // The links read the grouping by reference, so it must still be whole here; the next phase
    // moves it away.
    MOSAICOR_RETURN_IF_ERROR(write_convention_symlinks(shards.grouping, tree));
  }
  {
    Phase phase("catalogs");
    MOSAICOR_ASSIGN_OR_RETURN(result.manifest.namespaces,
                     write_namespace_catalogs(std::move(shards.grouping), tree));
    // One label is returned per catalog written, so this is also the catalog count.
    result.namespaces = result.manifest.namespaces.size();
  }
  result.manifest.generated_at = iso_8601_now();
  result.manifest.source = manifest_source(bundle);

  Phase phase("manifest");
  MOSAICOR_ASSIGN_OR_RETURN(const std::string json, render_manifest_v2(result.manifest),
                   [](const auto& error) {
                     return ToolError::validation(fmt::format("serialize v2 manifest: {}", error));
                   });
  MOSAICOR_RETURN_IF_ERROR(tree.publish_manifest(json));
  return result;
}

}  // namespace mosaicor
