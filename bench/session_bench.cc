// A simulated player session against two published trees of the same
// bundle, one of schema 2 and one of schema 3, both served over HTTP: it
// spawns at the boot landblock, walks a seeded path of neighbouring
// landblocks, and at each step fetches what it has not fetched yet of the
// landblock's records and their visual closure. Schema 2 fetches one shard
// per resource (several transfers at once, as the transport does); schema 3
// fetches merged single-range requests for each gap asked for. Every
// variant runs `--runs` times, interleaved, with a new connection and no
// catalog kept from the run before; prints Markdown with the medians.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bake/input_bundle.h"
#include "bake/pack_order.h"
#include "bench/session_walk.h"
#include "cli/human_size.h"
#include "cli/number_parse.h"
#include "client/http_transport.h"
#include "client/pack_reader.h"
#include "client/shard_resolver.h"
#include "common/expected_macros.h"
#include "manifest/digest.h"

namespace mosaicor {
namespace {

// Counts what goes over the wire: every request and the bytes it delivered.
class CountingTransport : public Transport {
 public:
  explicit CountingTransport(Transport& inner) : inner_(inner) {}

  std::string locate(std::string_view relative) const override { return inner_.locate(relative); }
  ClientResult<FetchedFile> fetch(std::string_view relative, uint64_t max_bytes) override {
    return count(inner_.fetch(relative, max_bytes));
  }
  ClientResult<FetchedFile> fetch_range(std::string_view relative, uint64_t offset,
                                        uint64_t length) override {
    return count(inner_.fetch_range(relative, offset, length));
  }
  void fetch_each(std::span<const std::string> paths, const FetchDone& done,
                  uint64_t max_bytes) override {
    inner_.fetch_each(paths, [&](size_t i, ClientResult<FetchedFile> r) { done(i, count(std::move(r))); },
                      max_bytes);
  }

  uint64_t requests = 0;
  uint64_t bytes = 0;
  uint64_t first_bytes = 0;  // of the first request: the manifest

 private:
  ClientResult<FetchedFile> count(ClientResult<FetchedFile> result) {
    if (result && requests == 0) first_bytes = result->bytes.size();
    ++requests;
    if (result) bytes += result->bytes.size();
    return result;
  }

  Transport& inner_;
};

// What one session moved. `needed` is the stored bytes of the resources
// wanted (shard bytes for schema 2, pack entries for schema 3); the resource
// counts leave out the manifest and catalogs, which `requests` and `bytes`
// include.
struct SessionFigures {
  uint64_t resource_requests = 0;
  uint64_t resource_bytes = 0;
  uint64_t needed = 0;
  uint64_t requests = 0;
  uint64_t bytes = 0;
  // What locating cost: the catalogs, or the index head and pages.
  uint64_t index_requests = 0;
  uint64_t index_bytes = 0;
  // From the manifest to the spawn landblock's records all located (and so
  // verifiable): requests made one after another, and the index bytes they
  // brought. The boot pack, fetched beside them, is not counted.
  uint64_t spawn_round_trips = 0;
  uint64_t spawn_index_bytes = 0;
  double wall = 0;
  double cpu = 0;  // this process, user + system
  // Schema 3: the merged ranges by the namespace of their first entry, to
  // show which needs scatter.
  std::map<std::string, uint64_t> ranges_by_namespace;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

using Steps = std::vector<std::vector<ResourceId>>;

// Marks the spawn landblock's records located: every eor/cell record of
// the first step. Each lookup waits for the one before; the count stands
// for the round trips a client needs, as no lookup here is concurrent.
ClientResult<void> locate_spawn(CountingTransport& counting, const Steps& steps,
                                const std::function<ClientResult<void>(const ResourceId&)>& locate,
                                SessionFigures& out) {
  for (const ResourceId& id : steps.front()) {
    if (id.label == kCellLabel) MOSAICOR_RETURN_IF_ERROR(locate(id));
  }
  out.spawn_round_trips = counting.requests;
  out.spawn_index_bytes = counting.bytes - counting.first_bytes;
  return {};
}

ClientResult<void> schema2_session(CountingTransport& transport, const Steps& steps, SessionFigures& out) {
  MOSAICOR_ASSIGN_OR_RETURN(ShardResolver resolver, ShardResolver::open(transport));
  MOSAICOR_RETURN_IF_ERROR(locate_spawn(transport, steps, [&](const ResourceId& id) -> ClientResult<void> {
    MOSAICOR_ASSIGN_OR_RETURN(const CatalogContents* catalog, resolver.catalog(id.label));
    if (catalog->find(id.file_id) == nullptr) {
      return std::unexpected(ClientError::not_found(fmt::format("{}:0x{:08X} is not in its catalog", id.label, id.file_id)));
    }
    return {};
  }, out));
  std::set<std::string> fetched;  // shards shared by several resources come once
  for (const std::vector<ResourceId>& step : steps) {
    std::vector<std::string> paths;
    std::vector<const CatalogEntry*> wanted;
    for (const ResourceId& id : step) {
      MOSAICOR_ASSIGN_OR_RETURN(const CatalogContents* catalog, resolver.catalog(id.label));
      const CatalogEntry* entry = catalog->find(id.file_id);
      if (entry == nullptr) {
        return std::unexpected(ClientError::not_found(
            fmt::format("{}:0x{:08X} is not in its catalog", id.label, id.file_id)));
      }
      MOSAICOR_ASSIGN_OR_RETURN(std::string path, resolver.shard_path(id.label, id.file_id));
      if (!fetched.insert(path).second) continue;
      paths.push_back(std::move(path));
      wanted.push_back(entry);
      out.needed += entry->size;
    }
    std::optional<ClientError> failure;
    transport.fetch_each(paths, [&](size_t i, ClientResult<FetchedFile> result) {
      if (failure) return;
      if (!result) {
        failure = result.error();
        return;
      }
      const std::string& bytes = result->bytes;
      const Sha256Digest digest = sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      if (bytes.size() != wanted[i]->size ||
          !std::equal(wanted[i]->digest.begin(), wanted[i]->digest.end(), digest.begin())) {
        failure = ClientError::malformed(fmt::format("{} does not hold the bytes its catalog lists",
                                                     transport.locate(paths[i])));
        return;
      }
      ++out.resource_requests;
      out.resource_bytes += bytes.size();
    }, kNoSizeCap);
    if (failure) return std::unexpected(*failure);
  }
  return {};
}

// What a returning player keeps between sessions: index objects, and the
// digests of the content it holds.
struct PlayerCache {
  IndexObjectCache index;
  std::unordered_set<DigestPrefix, DigestPrefixHash> content;
};

ClientResult<void> schema3_session(CountingTransport& transport, std::span<const uint16_t> path, const Steps& steps,
                                   uint64_t gap, PlayerCache* cache, SessionFigures& out) {
  MOSAICOR_ASSIGN_OR_RETURN(PackReader reader, PackReader::open(transport));
  if (cache != nullptr) reader.keep_index_in(&cache->index);
  MOSAICOR_RETURN_IF_ERROR(locate_spawn(transport, steps, [&](const ResourceId& id) -> ClientResult<void> {
    MOSAICOR_RETURN_IF_ERROR(reader.locate(id.label, id.file_id));
    return {};
  }, out));
  const bool paged = reader.manifest().catalog_version == kCatalogVersionIndex;
  std::set<std::pair<uint32_t, uint64_t>> fetched;  // (pack, offset): content shared comes once
  for (size_t s = 0; s < steps.size(); ++s) {
    const std::vector<ResourceId>& step = steps[s];
    // A paged index lists what the landblock needs in its page and the
    // closure pages that page names: locating it all costs nothing more.
    if (paged) MOSAICOR_RETURN_IF_ERROR(reader.landblock_needs(path[s]));
    std::vector<ResourceId> wanted;
    std::vector<PackedCatalogEntry> entries;
    for (const ResourceId& id : step) {
      MOSAICOR_ASSIGN_OR_RETURN(PackedCatalogEntry entry, reader.locate(id.label, id.file_id));
      if (!fetched.emplace(entry.pack, entry.offset).second) continue;
      if (cache != nullptr && !cache->content.insert(entry.digest).second) continue;
      wanted.push_back(id);
      entries.push_back(entry);
      out.needed += entry.stored_length;
    }
    if (wanted.empty()) continue;
    for (const MergedRange& range : merge_ranges(entries, gap)) {
      ++out.ranges_by_namespace[wanted[range.entries.front()].label];
    }
    MOSAICOR_RETURN_IF_ERROR(reader.fetch_many(wanted, gap, &out.resource_requests, &out.resource_bytes));
  }
  out.index_requests = reader.index_requests();
  out.index_bytes = reader.index_bytes();
  return {};
}

struct Variant {
  std::string name;
  std::string url;
  std::optional<uint64_t> gap;  // schema 3 only
  // A returning player: a session on `url`, then on `next_url` with what
  // the first kept; the figures are the second's.
  std::string next_url;
};

ClientResult<SessionFigures> run_session(const Variant& variant, std::span<const uint16_t> path, const Steps& steps,
                                         PlayerCache* cache = nullptr) {
  SessionFigures figures;
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  MOSAICOR_ASSIGN_OR_RETURN(std::unique_ptr<HttpTransport> http, HttpTransport::open(variant.url));
  CountingTransport counting(*http);
  if (variant.gap) {
    MOSAICOR_RETURN_IF_ERROR(schema3_session(counting, path, steps, *variant.gap, cache, figures));
  } else {
    MOSAICOR_RETURN_IF_ERROR(schema2_session(counting, steps, figures));
    // Everything but the manifest and the shards: the catalogs.
    figures.index_requests = counting.requests - figures.resource_requests - 1;
    figures.index_bytes = counting.bytes - figures.resource_bytes - counting.first_bytes;
  }
  figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.cpu = cpu_seconds() - cpu_before;
  figures.requests = counting.requests;
  figures.bytes = counting.bytes;
  return figures;
}

// A returning player: the first session fills the cache, the second is measured.
ClientResult<SessionFigures> run_returning(const Variant& variant, std::span<const uint16_t> path, const Steps& steps) {
  PlayerCache cache;
  MOSAICOR_RETURN_IF_ERROR(run_session(variant, path, steps, &cache));
  Variant next = variant;
  next.url = variant.next_url;
  return run_session(next, path, steps, &cache);
}

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace mosaicor

int main(int argc, char** argv) {
  using namespace mosaicor;
  CLI::App app("Simulated player sessions against a schema 2 and a schema 3 tree over HTTP",
               "mosaicor-session-bench");
  MosaicorOptions inputs;
  std::string portal, cell, local, schema2_url, schema3_url, schema3_next_url, boot_text = "A9B4";
  size_t steps_count = 50;
  uint64_t seed = 1;
  int runs = 3;
  std::vector<uint64_t> gaps_kib = {0, 4, 16, 64};
  app.add_option("--eor-portal", portal, "Portal DAT the trees were baked from")->required();
  app.add_option("--eor-cell", cell, "Cell DAT the trees were baked from")->required();
  app.add_option("--eor-local", local, "Local DAT the trees were baked from")->required();
  app.add_option("--schema2", schema2_url, "Base URL of the schema 2 tree")->required();
  app.add_option("--schema3", schema3_url, "Base URL of the schema 3 tree")->required();
  app.add_option("--schema3-next", schema3_next_url,
                 "Base URL of the next release of the schema 3 tree: adds a returning player, whose session on "
                 "it keeps what a session on --schema3 fetched");
  app.add_option("--boot-landblock", boot_text, "Spawn landblock, as the bake's option")
      ->capture_default_str();
  app.add_option("--steps", steps_count, "Landblocks the walk crosses, the spawn included")
      ->capture_default_str();
  app.add_option("--seed", seed, "Seed of the walk")->capture_default_str();
  app.add_option("--runs", runs, "Runs of every variant")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--gaps", gaps_kib, "Gaps of the merged ranges, KiB")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  const auto boot = parse_hex_u32(boot_text);
  if (!boot || *boot > 0xFFFF) {
    std::fprintf(stderr, "Error: --boot-landblock %s is not a landblock\n", boot_text.c_str());
    return 2;
  }
  inputs.eor_portal = portal;
  inputs.eor_cell = cell;
  inputs.eor_local = local;
  auto bundle = read_input_bundle(inputs);
  if (!bundle) {
    std::fprintf(stderr, "Error: %s\n", bundle.error().message().c_str());
    return 1;
  }

  // Deciding: the walk and what each step fetches, once for every variant.
  LandblockClosure closure(*bundle);
  const std::vector<uint16_t> path =
      session_walk(closure.landblocks(), static_cast<uint16_t>(*boot), steps_count, seed);
  Steps steps;
  std::vector<bool> seen(bundle->entries.size());
  uint64_t resources = 0, resource_bytes = 0;
  for (uint16_t landblock : path) {
    std::vector<size_t> positions;
    closure.append(landblock, positions);
    std::vector<ResourceId>& step = steps.emplace_back();
    for (size_t p : positions) {
      if (seen[p]) continue;
      seen[p] = true;
      const auto& [key, bytes] = bundle->entries.begin()[p];
      step.push_back(ResourceId{std::string(key.label()), key.file_id});
      ++resources;
      resource_bytes += bytes.size();
    }
  }

  std::vector<Variant> variants = {{"schema 2, one request per shard (8 at once)", schema2_url, {}}};
  for (uint64_t g : gaps_kib) {
    variants.push_back({fmt::format("schema 3, merged ranges, G = {} KiB", g), schema3_url, g * 1024});
  }
  if (!schema3_next_url.empty()) {
    variants.push_back({"schema 3, returning player on the next release, G = 16 KiB", schema3_url, 16 * 1024,
                        schema3_next_url});
  }
  std::vector<std::vector<SessionFigures>> figures(variants.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t v = 0; v < variants.size(); ++v) {
      auto result = variants[v].next_url.empty() ? run_session(variants[v], path, steps)
                                                 : run_returning(variants[v], path, steps);
      if (!result) {
        std::fprintf(stderr, "Error: %s: %s\n", variants[v].name.c_str(), result.error().message().c_str());
        return 1;
      }
      figures[v].push_back(*result);
    }
  }

  fmt::print("Walk: {} landblocks from 0x{:04X} (seed {}), {} resources of {} bytes needed.\n\n",
             path.size(), *boot, seed, grouped(resources), grouped(resource_bytes));
  fmt::print("| variant | resource requests | bytes transferred | bytes needed | over-fetch | "
             "index requests (bytes) | round trips to the spawn's records (index bytes) | "
             "all requests (with manifest and index) | all bytes | wall s (runs) | client CPU s |\n"
             "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t v = 0; v < variants.size(); ++v) {
    const SessionFigures& f = figures[v].front();  // the counts are the same every run
    std::vector<double> walls, cpus;
    for (const SessionFigures& r : figures[v]) {
      walls.push_back(r.wall);
      cpus.push_back(r.cpu);
    }
    std::string each;
    for (double w : walls) each += fmt::format("{}{:.2f}", each.empty() ? "" : ", ", w);
    fmt::print("| {} | {} | {} | {} | {:.1f} % | {} ({}) | {} ({}) | {} | {} | {:.2f} ({}) | {:.2f} |\n",
               variants[v].name, grouped(f.resource_requests), grouped(f.resource_bytes), grouped(f.needed),
               f.needed == 0 ? 0.0 : 100.0 * (double(f.resource_bytes) - double(f.needed)) / double(f.needed),
               grouped(f.index_requests), grouped(f.index_bytes), grouped(f.spawn_round_trips),
               grouped(f.spawn_index_bytes), grouped(f.requests), grouped(f.bytes),
               median(walls), each, median(cpus));
  }
  fmt::print("\nSchema 3 requests by the namespace of the first resource they serve:\n\n");
  for (size_t v = 0; v < variants.size(); ++v) {
    if (!variants[v].gap) continue;
    std::string parts;
    for (const auto& [label, count] : figures[v].front().ranges_by_namespace) {
      parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", label, grouped(count));
    }
    fmt::print("- {}: {}\n", variants[v].name, parts);
  }
  return 0;
}
