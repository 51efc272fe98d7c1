/*
 * Bakes schema 3. Contents go into digest-named packs of about pack_size bytes, and packs from a
 * previous schema 3 release are reused where the new release still mostly uses them.
 * shard_bundle_v3 reads the previous manifest and digests every entry on several threads. It then
 * keeps old packs and records where their entries lie, packs only the contents still unlocated in
 * player order, and writes the boot pack. Next it writes either the per-namespace catalogs or the
 * paged index, archives the previous manifest under releases, and publishes the new manifest.
 * Catalogs and the index both read the shared Locations map, so every used digest must be located
 * first.
 */
#include "bake/bake_v3.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bake/bake_steps.h"
#include "bake/bake_v2.h"
#include "bake/boot_pack.h"
#include "bake/content_files.h"
#include "bake/index_tree.h"
#include "bake/output_tree.h"
#include "bake/pack_compression.h"
#include "bake/pack_order.h"
#include "cli/phase.h"
#include "cli/progress.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/shard_key.h"
#include "manifest/timestamp.h"

namespace mosaicor {
namespace {

// Views the string's bytes without copying; the span is valid only while the string lives and is
// unchanged.
std::span<const uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Truncates a full SHA-256 to the DigestPrefix length by copying its leading bytes.
DigestPrefix prefix_of(const Sha256Digest& digest) {
  DigestPrefix prefix;
  std::memcpy(prefix.data(), digest.data(), prefix.size());
  return prefix;
}

// The release this bake replaces: its manifest, when the output directory
// holds a schema 3 one.
struct PreviousRelease {
  // The manifest text exactly as read, kept so it can be archived byte for byte.
  std::string text;
  ManifestV3 manifest;
};

// A missing manifest, or one that does not parse as schema 3, yields nullopt, and the bake then
// starts as release 1.
std::optional<PreviousRelease> read_previous_release(const OutputTree& tree) {
  auto text = read_whole_file(tree.root().child_path(layout::kManifest));
  if (!text) return std::nullopt;
  auto manifest = parse_manifest_v3(*text);
  if (!manifest) return std::nullopt;
  return PreviousRelease{std::move(*text), std::move(*manifest)};
}

// A pack's index read from its footer and tail, without reading its entries.
std::expected<std::vector<PackEntry>, std::string> read_pack_index(const std::string& path,
                                                                    uint64_t listed_size) {
  // Any failure is returned as text; the caller logs it and simply skips the pack.
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(fd.error().text);
  auto size = len_compat(fd->get());
  if (!size) return std::unexpected(size.error().text);
  // A size that differs from the manifest's listing rejects the pack before anything is read from
  // it.
  if (*size != listed_size) {
    return std::unexpected(fmt::format("{} bytes, but the manifest lists {}", *size, listed_size));
  }
  std::vector<uint8_t> footer_bytes(kPackFooterSize);
  // Checked before the subtraction below, so a short file cannot wrap the unsigned read offset.
  if (*size < kPackFooterSize) return std::unexpected(std::string("shorter than a footer"));
  if (auto read = read_exact_at_compat(fd->get(), footer_bytes, *size - kPackFooterSize); !read) {
    return std::unexpected(read.error().text);
  }
  // The decoded footer gives the tail's size, and the tail is read as the file's last tail_size
  // bytes.
  auto footer = decode_pack_footer(footer_bytes, *size);
  if (!footer) return std::unexpected(footer.error());
  std::vector<uint8_t> tail(footer->tail_size());
  if (auto read = read_exact_at_compat(fd->get(), tail, *size - tail.size()); !read) {
    return std::unexpected(read.error().text);
  }
  // Only the index is decoded; the entries' stored bytes are never read.
  return decode_pack_index(tail, *footer);
}

// The previous release's packs whose index can be read; one that cannot is
// not reused (its content is packed anew) and is left for prune.
std::vector<PreviousPack> read_previous_packs(const OutputTree& tree, const ManifestV3& manifest) {
  std::vector<PreviousPack> packs;
  for (const PublishedFile& file : manifest.packs) {
    const std::string path = tree.root().child_path(file.url);
    auto entries = read_pack_index(path, file.size);
    // A skipped pack is simply absent from the result. Its contents then stay unlocated and are
    // packed again by write_new_packs.
    if (!entries) {
      spdlog::warn("pack {} is not reused: {}", quoted_form(path), entries.error());
      continue;
    }
    packs.push_back(PreviousPack{file, std::move(*entries)});
  }
  return packs;
}

// Where one content lives: its pack number in manifest.packs order, its byte offset, its stored
// length and its codec.
struct Location {
  uint32_t pack = 0;
  uint64_t offset = 0;
  uint32_t stored_length = 0;
  PackCodec codec = PackCodec::kRaw;
};

// Gathers stored entries, in order, into packs of about `pack_size` bytes
// and writes each as soon as it is full.
class PackBuilder {
 public:
  PackBuilder(OutputTree& tree, const OutputDir& dir, uint64_t pack_size,
              std::vector<PublishedFile>& packs)
      : tree_(tree), dir_(dir), pack_size_(pack_size), packs_(packs) {}

  // The pack number is packs_.size() taken before any flush, which is the index flush will give
  // the pack now filling. For example, with 3 kept packs, the first new pack's entries get number
  // 3.
  ToolResult<Location> add(const DigestPrefix& digest, uint32_t size, const StoredEntry& stored) {
    const PackEntry entry = writer_.add(digest, size, stored.codec, stored.bytes);
    const Location location{static_cast<uint32_t>(packs_.size()), entry.offset, entry.stored_length,
                            entry.codec};
    // A pack closes as soon as it reaches pack_size, so it can exceed pack_size by at most the
    // last entry added.
    if (writer_.size() >= pack_size_) MOSAICOR_RETURN_IF_ERROR(flush());
    return location;
  }

  ToolResult<void> flush() {
    // With nothing pending, no empty pack is written; the final flush after packing relies on
    // this.
    if (writer_.empty()) return {};
    // file_ is refilled rather than allocated again, so its memory is reused across packs.
    writer_.finish_into(file_);
    MOSAICOR_ASSIGN_OR_RETURN(PublishedFile published,
                     put_named_by_digest(tree_, dir_, layout::kPacksDir, "", ".pack", file_, counts_));
    packs_.push_back(std::move(published));
    // Counts every flushed pack, whether its file was newly written or already present.
    ++written_;
    return {};
  }

  size_t written() const { return written_; }
  const WriteCounts& counts() const { return counts_; }

 private:
  OutputTree& tree_;
  // Held by reference, so the directory passed in must outlive the builder.
  const OutputDir& dir_;
  uint64_t pack_size_;
  PackWriter writer_;
  std::vector<uint8_t> file_;  // the last pack written; its memory serves the next
  // Shared with the caller, which may already hold kept packs; new packs are appended after them.
  std::vector<PublishedFile>& packs_;
  size_t written_ = 0;
  WriteCounts counts_;
};

// A resource to be packed: where it is in the bundle, and its bytes.
struct ToPack {
  // Index into bundle.entries, and equally into the digests vector.
  size_t position;
  // Views bytes owned by the bundle, so the bundle must outlive packing.
  std::span<const uint8_t> bytes;
};

// Refuses a resource no pack entry can describe.
ToolResult<void> check_packable(std::span<const uint8_t> bytes) {
  // Called while contents are being chosen, so an oversized resource fails the bake before any
  // pack is written.
  if (bytes.size() > kMaxPackEntrySize) {
    return std::unexpected(ToolError::validation(fmt::format(
        "a resource of {} bytes does not fit a pack entry (at most {})", bytes.size(),
        kMaxPackEntrySize)));
  }
  return {};
}

ToolResult<PublishedFile> write_boot_pack_v3(const AssetBundle& bundle, uint32_t landblock,
                                            OutputTree& tree, size_t& covers) {
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir boot_dir,
                   tree.open_subdir(tree.root(), layout::kBootDir, "create boot dir"));
  const std::string path = boot_dir.child_path("boot.qma");
  auto io_error = [&path](const IoError& error) { return ToolError::io("write", path, error); };
  // The boot pack is built in memory: its name is its digest, known only once
  // it is whole.
  UniqueFd memory(::memfd_create("boot.qma", MFD_CLOEXEC));
  if (!memory.valid()) return std::unexpected(io_error(IoError::from_errno(errno)));
  // The duplicate is moved into stream_boot_pack, while memory stays open for the read-back below.
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd writer, duplicate(memory.get()), io_error);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> covered,
                   stream_boot_pack(bundle, landblock, std::move(writer), path));
  // Reported through the out-parameter because the return value is the published file.
  covers = covered.size();
  // The whole boot pack is held in memory as a string before it is named by digest and written.
  MOSAICOR_ASSIGN_OR_RETURN(const std::string boot_pack, read_whole_file(memory.get()), io_error);
  WriteCounts counts;
  MOSAICOR_ASSIGN_OR_RETURN(PublishedFile file,
                   put_named_by_digest(tree, boot_dir, layout::kBootDir, "", ".qma", as_span(boot_pack), counts));
  log_write_counts("boot pack", counts);
  return file;
}

// Each resource's digest, taken once, on every thread.
std::vector<DigestPrefix> digest_entries(const BundleEntries& entries, unsigned threads) {
  // Runs as its own phase, before anything that needs the digests.
  Phase phase("digests");
  std::vector<DigestPrefix> digests(entries.size());
  // Each chunk writes only its own slots of digests, so the threads need no lock.
  for_each_chunk(entries.size(), threads, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // digests[i] belongs to the i-th entry in bundle order, and every later step indexes it by
      // that position.
      digests[i] = prefix_of(sha256((entries.begin() + static_cast<std::ptrdiff_t>(i))->second));
    }
  });
  return digests;
}

using Locations = std::unordered_map<DigestPrefix, Location, DigestPrefixHash>;

// Carries over the previous release's packs that the new one still mostly
// uses, and notes where their entries lie. Returns how many it kept.
size_t keep_previous_packs(const OutputTree& tree, const ManifestV3& previous,
                           const std::unordered_set<DigestPrefix, DigestPrefixHash>& used,
                           std::vector<PublishedFile>& packs, Locations& located) {
  // Runs only when a previous schema 3 release was read.
  Phase phase("previous packs");
  const std::vector<PreviousPack> previous_packs = read_previous_packs(tree, previous);
  // packs_to_keep chooses among the readable old packs using only whether each entry's digest is
  // still used.
  for (size_t kept : packs_to_keep(previous_packs, [&used](const DigestPrefix& d) { return used.contains(d); })) {
    // Each kept pack's number is its position in packs at the moment it is appended.
    const auto number = static_cast<uint32_t>(packs.size());
    packs.push_back(previous_packs[kept].file);
    for (const PackEntry& entry : previous_packs[kept].entries) {
      // try_emplace keeps the first location found, so a content held by two kept packs points
      // into the earlier one. Entries no longer used are recorded too, but nothing looks them up.
      located.try_emplace(entry.digest, Location{number, entry.offset, entry.stored_length, entry.codec});
    }
  }
  // Returning packs.size() as the kept count assumes packs held nothing on entry.
  return packs.size();
}

// Packs what the kept packs do not hold, each content once, in player
// order, and notes where each entry lies. Returns how many packs it wrote.
ToolResult<size_t> write_new_packs(OutputTree& tree, const MosaicorOptions& options,
                                   const AssetBundle& bundle, std::span<const DigestPrefix> digests,
                                   LandblockClosure& closures, unsigned threads,
                                   std::vector<PublishedFile>& packs, Locations& located) {
  // The packs directory is opened even when nothing is packed.
  Phase phase("packs");
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir packs_dir,
                   tree.open_subdir(tree.root(), layout::kPacksDir, "create packs dir"));
  const BundleEntries& entries = bundle.entries;
  std::vector<ToPack> to_pack;
  // A re-bake whose every content lies in the kept packs has nothing to
  // put in order: the walk of every landblock is skipped.
  const bool all_kept = std::all_of(digests.begin(), digests.end(),
                                    [&located](const DigestPrefix& d) { return located.contains(d); });
  if (!all_kept) {
    std::unordered_set<DigestPrefix, DigestPrefixHash> chosen;
    // player_order yields bundle positions. A digest that is already located or already chosen is
    // skipped, so each content is packed once, at its first position in that order.
    for (size_t position : player_order(bundle, options.boot_landblock, closures)) {
      const DigestPrefix& digest = digests[position];
      if (located.contains(digest) || !chosen.insert(digest).second) continue;
      const auto& bytes = (entries.begin() + static_cast<std::ptrdiff_t>(position))->second;
      MOSAICOR_RETURN_IF_ERROR(check_packable(bytes));
      to_pack.push_back(ToPack{position, bytes});
    }
  }
  std::vector<std::span<const uint8_t>> inputs;
  inputs.reserve(to_pack.size());
  for (const ToPack& item : to_pack) inputs.push_back(item.bytes);

  PackBuilder builder(tree, packs_dir, options.pack_size, packs);
  Progress progress("writing packs", to_pack.size());
  // Receives the item count in thousands, plus one: 2500 items give 3, and no items give 1.
  tree.begin_shards(to_pack.size() / 1000 + 1);
  // The callback maps each index back to its ToPack item, and through it to the bundle position
  // and digest.
  MOSAICOR_RETURN_IF_ERROR(compress_in_order(
      inputs, options.compression_level, threads,
      [&](size_t index, const StoredEntry& stored) -> ToolResult<void> {
        progress.advance();
        const ToPack& item = to_pack[index];
        const DigestPrefix& digest = digests[item.position];
        MOSAICOR_ASSIGN_OR_RETURN(
            const Location location,
            builder.add(digest, static_cast<uint32_t>(item.bytes.size()), stored));
        // The digest cannot already be present, because located digests were skipped when the
        // contents were chosen.
        located.emplace(digest, location);
        return {};
      }));
  // Writes the last, partly filled pack; without this, its entries would have locations in a pack
  // that is never published.
  MOSAICOR_RETURN_IF_ERROR(builder.flush());
  tree.end_shards();
  log_write_counts("packs", builder.counts());
  return builder.written();
}

// One catalog per namespace, each entry pointing into its pack.
ToolResult<std::vector<NamespaceListing>> write_catalogs(OutputTree& tree, const BundleEntries& entries,
                                                         std::span<const DigestPrefix> digests,
                                                         const Locations& located, size_t pack_count) {
  // Runs only when the catalog version is not the paged index.
  Phase phase("catalogs");
  std::map<ResourceNamespace, PackedCatalog> catalogs;
  // Reserved whole: grown by doubling, they were mapped and faulted in
  // again at each step.
  std::map<ResourceNamespace, size_t> entry_counts;
  for (const auto& [key, bytes] : entries) ++entry_counts[key.ns];
  for (const auto& [ns, count] : entry_counts) catalogs[ns].entries.reserve(count);
  size_t i = 0;
  for (const auto& [key, bytes] : entries) {
    const DigestPrefix& digest = digests[i++];
    // at() throws if a digest was never located, so keeping and packing together must cover every
    // digest in the bundle.
    const Location& location = located.at(digest);
    PackedCatalog& catalog = catalogs[key.ns];
    catalog.entries.push_back(PackedCatalogEntry{key.file_id, digest, bytes.size(), location.pack,
                                                 location.offset, location.stored_length, location.codec});
  }
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir catalog_dir,
                   tree.open_subdir(tree.root(), layout::kCatalogDir, "create manifest dir"));
  WriteCounts counts;
  std::vector<NamespaceListing> listings;
  for (auto& [ns, catalog] : catalogs) {
    // Every catalog records the same pack count, which is the manifest's packs at this point, kept
    // and new.
    catalog.pack_count = static_cast<uint32_t>(pack_count);
    const std::string label(ns.as_str());
    // The catalog is moved into the encoder, so catalogs must not be read after this loop.
    const std::vector<uint8_t> file = encode_packed_catalog(std::move(catalog));
    MOSAICOR_ASSIGN_OR_RETURN(PublishedFile published,
                     put_named_by_digest(tree, catalog_dir, layout::kCatalogDir,
                                         namespace_slug(label), ".bin", file, counts));
    // Listings follow the map's namespace order.
    listings.push_back(NamespaceListing{label, std::move(published)});
  }
  log_write_counts("catalogs", counts);
  return listings;
}

// Catalog version 3: the index, read in parts, in place of the catalogs.
ToolResult<void> write_paged_index(OutputTree& tree, const MosaicorOptions& options, const AssetBundle& bundle,
                                   LandblockClosure& closures, std::span<const DigestPrefix> digests,
                                   const Locations& located,
                                   const ManifestV3* previous, BakeV3Result& result) {
  // Runs after every content pack and the boot pack are in manifest.packs, so it sees them all.
  Phase phase("index");
  ManifestV3& manifest = result.manifest;
  std::vector<DigestPrefix> content_packs;
  for (const PublishedFile& pack : manifest.packs) {
    const std::optional<DigestPrefix> name = parse_digest_prefix(pack.sha256);
    // A pack whose listed SHA-256 does not parse stops the index with a validation error.
    if (!name) {
      return std::unexpected(ToolError::validation(fmt::format("pack {} has no SHA-256 of 64 hex digits", pack.url)));
    }
    content_packs.push_back(*name);
  }
  std::vector<IndexedResource> resources;
  resources.reserve(bundle.entries.size());
  size_t i = 0;
  for (const auto& [key, bytes] : bundle.entries) {
    const DigestPrefix& digest = digests[i++];
    const Location& at = located.at(digest);
    resources.push_back(IndexedResource{key, digest, bytes.size(), at.pack, at.offset, at.stored_length, at.codec});
  }
  IndexSource source;
  source.resources = resources;
  source.content_packs = content_packs;
  if (previous != nullptr) {
    // When keep_unchanged_index returns an index, that index is written as is and the build below
    // is skipped.
    if (std::optional<BuiltIndex> kept = keep_unchanged_index(tree, *previous, source)) {
      spdlog::info("index: {} pages, unchanged since the release before", kept->pages);
      // This path adds only kept packs to the counts; packs_written is unchanged.
      result.packs_kept += kept->kept_packs.size();
      return write_index(tree, *kept, previous, manifest);
    }
  }
  // Placed models are added only when a fresh build is needed, after the reuse check has failed.
  add_placed_models(bundle, closures, source);
  std::optional<PreviousIndex> previous_index;
  // A readable previous index lets build_index keep pages where the release before had them.
  if (previous != nullptr) previous_index = read_previous_index(tree, *previous);
  IndexBuildOptions build;
  build.compression_level = options.compression_level;
  build.pack_size = options.pack_size;
  MOSAICOR_ASSIGN_OR_RETURN(const BuiltIndex built,
                            build_index(source, previous_index ? &*previous_index : nullptr, build),
                            [](const std::string& e) { return ToolError::validation(fmt::format("index: {}", e)); });
  spdlog::info("index: {} pages, {} of them kept where the release before had them; {} new index packs",
               built.pages, built.pages_kept, built.new_packs.size());
  // Index packs are added to the same written and kept counts as content packs.
  result.packs_written += built.new_packs.size();
  result.packs_kept += built.kept_packs.size();
  return write_index(tree, built, previous, manifest);
}

// The release being replaced stays readable for prune and rollback.
ToolResult<void> keep_previous_manifest(OutputTree& tree, const PreviousRelease& previous) {
  // Archived under its own release number: when release 5 is baked, release 4's text is saved as
  // 4.json.
  MOSAICOR_ASSIGN_OR_RETURN(const OutputDir releases,
                   tree.open_subdir(tree.root(), layout::kReleasesDir, "create releases dir"));
  const std::span<const uint8_t> text = as_span(previous.text);
  // The digest of the exact text is passed to put_content_file along with the bytes.
  MOSAICOR_RETURN_IF_ERROR(tree.put_content_file(releases, fmt::format("{}.json", previous.manifest.release),
                                        prefix_of(sha256(text)), text));
  return {};
}

}  // namespace

ToolResult<BakeV3Result> shard_bundle_v3(const MosaicorOptions& options) {
  // start_bake has opened the output tree before the previous manifest is read from it.
  MOSAICOR_ASSIGN_OR_RETURN(BakeStart start, start_bake(options));
  OutputTree& tree = start.tree;
  const AssetBundle& bundle = start.bundle;
  MOSAICOR_RETURN_IF_ERROR(check_namespace_slugs(bundle));

  BakeV3Result result;
  result.entries = bundle.entries.size();
  const std::optional<PreviousRelease> previous = read_previous_release(tree);
  // Release numbers go up by one from the previous schema 3 manifest; with none readable, this is
  // release 1.
  result.manifest.release = previous ? previous->manifest.release + 1 : 1;

  // A thread count of 0 selects default_thread_count().
  const unsigned threads = options.threads == 0 ? default_thread_count() : options.threads;
  // The digests say what the release uses.
  const std::vector<DigestPrefix> digests = digest_entries(bundle.entries, threads);
  // Duplicate contents collapse here, so used.size() counts distinct contents, not entries.
  const std::unordered_set<DigestPrefix, DigestPrefixHash> used(digests.begin(), digests.end());
  result.distinct_resources = used.size();

  std::vector<PublishedFile>& packs = result.manifest.packs;
  // Each model's closure is walked once: for the pack order, then the index.
  LandblockClosure closures(bundle);
  Locations located;
  located.reserve(used.size());
  // Old packs are kept before new ones are written, so new packs skip every content the kept packs
  // hold and are numbered after them.
  if (previous) result.packs_kept = keep_previous_packs(tree, previous->manifest, used, packs, located);
  MOSAICOR_ASSIGN_OR_RETURN(result.packs_written,
                            write_new_packs(tree, options, bundle, digests, closures, threads, packs, located));
  {
    Phase phase("boot pack");
    MOSAICOR_ASSIGN_OR_RETURN(result.manifest.boot_pack,
                     write_boot_pack_v3(bundle, options.boot_landblock, tree, result.boot_covers));
  }
  // The paged-index catalog version replaces the per-namespace catalogs, and manifest.namespaces
  // is then not filled.
  if (options.catalog_version == kCatalogVersionIndex) {
    MOSAICOR_RETURN_IF_ERROR(write_paged_index(tree, options, bundle, closures, digests, located,
                                               previous ? &previous->manifest : nullptr, result));
  } else {
    MOSAICOR_ASSIGN_OR_RETURN(result.manifest.namespaces,
                              write_catalogs(tree, bundle.entries, digests, located, packs.size()));
  }
  // The previous manifest is archived before the new one is published, so it is already under
  // releases when the manifest is replaced.
  if (previous) MOSAICOR_RETURN_IF_ERROR(keep_previous_manifest(tree, *previous));

  result.manifest.generated_at = iso_8601_now();
  result.manifest.source = manifest_source(bundle);
  Phase phase("manifest");
  MOSAICOR_ASSIGN_OR_RETURN(const std::string json, render_manifest_v3(result.manifest),
                   [](const auto& error) {
                     return ToolError::validation(fmt::format("serialize v3 manifest: {}", error));
                   });
  // Published last, after the packs, the boot pack, the catalogs or index, and the archived
  // manifest have all been written.
  MOSAICOR_RETURN_IF_ERROR(tree.publish_manifest(json));
  return result;
}

}  // namespace mosaicor
