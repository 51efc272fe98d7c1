// Simulates layouts of a schema 3 index, and placements of content, on the
// session benchmark's walk: from a baked release, its next revision baked
// over it, and the DATs of both. Nothing is written or fetched; every index
// object is encoded, so its size and digest are real. Prints Markdown.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "bench/content_placement.h"
#include "bench/index_sim.h"
#include "bench/session_walk.h"
#include "bench/sim_release.h"
#include "cli/human_size.h"
#include "cli/number_parse.h"

namespace mosaicor {
namespace {

using DigestSet = std::unordered_set<DigestPrefix, DigestPrefixHash>;

// Formats a byte count as KiB with one decimal, e.g. 1536 becomes "1.5".
std::string kib(uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0); }

SimReleaseSource source_of(const std::string& world, const std::string& tree, const std::string& manifest,
                           uint32_t boot) {
  return SimReleaseSource{world + "/client_portal.dat", world + "/client_cell_1.dat",
                          world + "/client_local_English.dat", tree, manifest, boot};
}

// What one session fetched of an index.
struct IndexFetch {
  uint64_t bytes = 0;
  // Stays in step with digests: it counts each object once, whether or not a cache held it. The
  // keys are the object keys the session met, which a later delta update checks to see whether the
  // client holds an older object with the same key it can patch.
  uint64_t requests = 0;  // neighbouring objects of one level merged
  std::vector<uint64_t> bytes_by_level;
  DigestSet digests;  // the objects a cache then holds
  std::unordered_set<uint64_t> keys;
};

// How a returning client brings what it holds up to date.
enum class Update {
  kPages,  // the new head, and every changed object it needs, whole
  kDelta,  // the delta (the head's patch and where the page patches lie),
           // then the patch of every changed object it holds
};

// A session over `path`: every object of every level that the cache does
// not hold. Objects of one level that lie side by side in an index pack
// come in one request.
IndexFetch fetch_index(const IndexLayout& layout, std::span<const uint16_t> path, const IndexFetch* cache = nullptr,
                       const DeltaFigures* delta = nullptr, Update update = Update::kPages) {
  IndexFetch out;
  // The delta file is one extra request, charged once before any level is walked.
  if (delta != nullptr && update == Update::kDelta) {
    out.bytes += delta->size;
    ++out.requests;
  }
  // Each landblock of the path gives its lookup levels; each level lists indices into
  // layout.objects().
  for (uint16_t landblock : path) {
    const Levels levels = layout.locate_step(landblock);
    // The per-level totals grow to the deepest level met so far, so paths whose landblocks need
    // different numbers of levels add up column by column.
    out.bytes_by_level.resize(std::max(out.bytes_by_level.size(), levels.size()));
    for (size_t l = 0; l < levels.size(); ++l) {
      struct Piece {
        uint32_t pack;  // the root and patches stand apart
        uint64_t offset, length;
        // Sorting by pack, then offset, puts objects that lie side by side in one pack next to
        // each other for the merge below.
        bool operator<(const Piece& o) const { return std::pair(pack, offset) < std::pair(o.pack, o.offset); }
      };
      std::vector<Piece> pieces;
      for (uint32_t object : levels[l]) {
        const IndexObject& o = layout.objects()[object];
        // An object met on an earlier step of this session is not fetched again. Its digest and
        // key are recorded before the cache check, so `out` lists every object the walk needs,
        // whether fetched or cached.
        if (out.digests.contains(o.digest)) continue;
        out.digests.insert(o.digest);
        out.keys.insert(o.key);
        if (cache != nullptr && cache->digests.contains(o.digest)) continue;
        // Object 0 is the root and is never merged with neighbours. A patched object is never
        // merged either.
        bool whole = object != 0;
        uint64_t fetched = o.stored;
        // Under kDelta, callers must pass both `delta` and `cache`. The next lines dereference
        // both, and the root is not fetched because it is rebuilt from the delta.
        if (update == Update::kDelta && object == 0) continue;  // rebuilt from the delta
        // A patch is fetched instead of the whole object only when the delta has a non-empty patch
        // for it and the cached session held an object with the same key.
        if (update == Update::kDelta && delta->patch[object] > 0 && cache->keys.contains(o.key)) {
          fetched = delta->patch[object];
          whole = false;
        }
        out.bytes += fetched;
        out.bytes_by_level[l] += fetched;
        // Standalone pieces get pack UINT32_MAX and length 0, so the merge test never joins them
        // to anything.
        pieces.push_back(Piece{whole ? o.pack : UINT32_MAX, o.offset, whole ? o.stored : 0});
      }
      std::sort(pieces.begin(), pieces.end());
      // Each piece starts a new request unless it is in the same real pack as the previous piece
      // and begins where that piece ends. For example, pieces (pack 3, 0, 100), (3, 100, 50) and
      // (3, 200, 10) make 2 requests.
      for (size_t i = 0; i < pieces.size(); ++i) {
        const bool follows = i > 0 && pieces[i].pack != UINT32_MAX && pieces[i].pack == pieces[i - 1].pack &&
                             pieces[i - 1].offset + pieces[i - 1].length == pieces[i].offset;
        if (!follows) ++out.requests;
      }
    }
  }
  return out;
}

struct Lookup {
  uint64_t max_bytes = 0, median_bytes = 0;
  size_t max_requests = 0;
};

// Simulates a lookup of every entry position with nothing cached. Each object on its path costs
// one request and its stored bytes, with no merging. The release must have at least one entry, or
// back() reads an empty vector.
Lookup cold_lookups(const SimRelease& release, const IndexLayout& layout) {
  std::vector<uint64_t> bytes;
  Lookup out;
  for (uint32_t p = 0; p < release.entries.size(); ++p) {
    uint64_t b = 0;
    size_t requests = 0;
    for (const auto& level : layout.locate_one(p)) {
      for (uint32_t object : level) {
        b += layout.objects()[object].stored;
        ++requests;
      }
    }
    bytes.push_back(b);
    out.max_requests = std::max(out.max_requests, requests);
  }
  std::sort(bytes.begin(), bytes.end());
  out.max_bytes = bytes.back();
  // For an even count this takes the upper middle: with 4 lookups it takes sorted index 2.
  out.median_bytes = bytes[bytes.size() / 2];
  return out;
}

struct Spawn {
  size_t round_trips = 0;        // after manifest.json, the content included
  uint64_t largest_level = 0;    // bytes of index in one round trip
};

Spawn spawn_trips(const IndexLayout& layout, uint16_t landblock) {
  Spawn out;
  const Levels levels = layout.locate_records(landblock);
  // Each index level is one round trip, plus one for the content itself.
  out.round_trips = levels.size() + 1;
  for (const auto& level : levels) {
    uint64_t b = 0;
    for (uint32_t object : level) b += layout.objects()[object].stored;
    out.largest_level = std::max(out.largest_level, b);
  }
  return out;
}

uint64_t total_stored(const IndexLayout& layout) {
  uint64_t b = 0;
  for (const IndexObject& o : layout.objects()) b += o.stored;
  return b;
}

// The stored bytes of what the walk of `release` needs that `cache` lacks.
uint64_t changed_needed(const SimRelease& release, const WalkSteps& steps, const DigestSet& cache) {
  uint64_t b = 0;
  DigestSet counted;
  for (const auto& step : steps) {
    for (uint32_t p : step) {
      const SimEntry& e = release.entries[p];
      if (!cache.contains(e.digest) && counted.insert(e.digest).second) b += e.stored_length;
    }
  }
  return b;
}

// The walk is one path of landblocks shared by both releases. The per-step positions differ,
// because they are worked out from each release's own entries.
struct Run {
  const SimRelease* before;
  const SimRelease* after;
  std::vector<uint16_t> path;
  WalkSteps steps_before, steps_after;
};

// Files of release `after` that `before` does not have: what a revision
// uploads besides manifest.json.
size_t new_packs(const SimRelease& before, const SimRelease& after) {
  std::unordered_set<std::string> had;
  for (const PublishedFile& f : before.manifest.packs) had.insert(f.sha256);
  size_t n = 0;
  for (const PublishedFile& f : after.manifest.packs) n += had.contains(f.sha256) ? 0 : 1;
  return n;
}

size_t new_content_files(const SimRelease& before, const SimRelease& after) {
  // The boot pack adds one file when its digest changed.
  return new_packs(before, after) + (before.manifest.boot_pack.sha256 == after.manifest.boot_pack.sha256 ? 0 : 1);
}

// What schema 2 sends for the walk: one request per distinct content.
uint64_t schema2_requests(const SimRelease& release, const WalkSteps& steps) {
  // Schema 2 sends one request per distinct digest across the whole walk, so contents shared by
  // several steps cost one request.
  DigestSet distinct;
  for (const auto& step : steps) {
    for (uint32_t p : step) distinct.insert(release.entries[p].digest);
  }
  return distinct.size();
}

// For every placement and gap, it first makes a cold walk over `before`. It then makes a returning
// walk over `after`, where the cache is exactly what the cold walk fetched. Over-fetch is
// transferred bytes over needed bytes minus one: 110 KiB fetched for 100 KiB needed prints 10.0 %.
void report_placements(const Run& run, const std::vector<uint64_t>& gaps, uint64_t pack_size) {
  const double schema2 = static_cast<double>(schema2_requests(*run.before, run.steps_before));
  fmt::print("### Content placement\n\n");
  fmt::print("| placement | packs | G KiB | requests | of schema 2's | over-fetch | new packs after the revision | "
             "returning player: content fetched (changed content it needs) |\n|---|---|---|---|---|---|---|---|\n");
  std::vector<std::pair<std::string, Placement>> placements;
  // next[i] is the re-bake matching placements[i], so the two vectors must grow together.
  std::vector<Placement> next;
  placements.emplace_back("as baked", as_baked(*run.before));
  next.push_back(as_baked(*run.after));
  // The real after-bake's new packs are counted from the two manifests, because as_baked only
  // reads one release.
  next.back().packs_new = new_packs(*run.before, *run.after);
  for (ContentOrder order : {ContentOrder::kRings, ContentOrder::kSharedByRings, ContentOrder::kHilbert,
                             ContentOrder::kSharedByHilbert}) {
    placements.emplace_back(order_name(order), place_in_order(*run.before, content_order(*run.before, order), pack_size));
    // Each simulated order is re-baked over its own previous placement, not over the as-baked one.
    next.push_back(place_after(*run.after, content_order(*run.after, order), pack_size, *run.before,
                               placements.back().second));
  }
  for (size_t i = 0; i < placements.size(); ++i) {
    const auto& [name, placement] = placements[i];
    for (uint64_t gap : gaps) {
      // Gaps are given in KiB and passed to fetch_walk in bytes.
      const ContentFetch cold = fetch_walk(*run.before, placement, run.steps_before, gap * 1024);
      const ContentFetch again = fetch_walk(*run.after, next[i], run.steps_after, gap * 1024, &cold.fetched);
      fmt::print("| {} | {} | {} | {} | 1/{:.1f} | {:.1f} % | {} | {} ({}) |\n", name, placement.pack_sizes.size(), gap,
                 grouped(cold.requests), schema2 / static_cast<double>(cold.requests),
                 100.0 * (static_cast<double>(cold.bytes) / static_cast<double>(cold.needed) - 1.0),
                 next[i].packs_new, grouped(again.bytes), grouped(changed_needed(*run.after, run.steps_after, cold.fetched)));
    }
  }
  fmt::print("\n");
}

using LayoutMaker =
    std::function<std::unique_ptr<IndexLayout>(const SimRelease&, const Placement&, const IndexLayout* previous)>;

std::string levels_kib(const IndexFetch& f) {
  std::string out;
  // Joins the per-level KiB with " + ", e.g. "12.0 + 3.5".
  for (uint64_t b : f.bytes_by_level) out += fmt::format("{}{}", out.empty() ? "" : " + ", kib(b));
  return out;
}

void report_layouts(const Run& run, const std::vector<LayoutMaker>& makers) {
  const Placement placed_before = as_baked(*run.before);
  Placement placed_after = as_baked(*run.after);
  {
    // The packs the revision wrote sort after the kept ones in every table.
    std::unordered_set<DigestPrefix, DigestPrefixHash> had(placed_before.pack_names.begin(),
                                                           placed_before.pack_names.end());
    // Marks each pack 0 if the earlier release already had a pack of that name, else 1.
    for (const DigestPrefix& name : placed_after.pack_names) placed_after.generation.push_back(had.contains(name) ? 0 : 1);
  }
  // The content figures in the heading use the as-baked placement and one fixed gap of 16 KiB.
  const ContentFetch content_cold = fetch_walk(*run.before, placed_before, run.steps_before, 16 * 1024);
  const ContentFetch content_again =
      fetch_walk(*run.after, placed_after, run.steps_after, 16 * 1024, &content_cold.fetched);
  const uint64_t changed = changed_needed(*run.after, run.steps_after, content_cold.fetched);
  const size_t content_files = new_content_files(*run.before, *run.after);
  fmt::print("### Index layouts\n\n");
  fmt::print("Content as baked, G = 16 KiB: the cold walk fetches {} bytes of content ({} requests; {} bytes needed); "
             "after the revision the returning player fetches {} bytes of content, {} of them changed content it "
             "needs. The revision adds {} content file(s) (packs, boot pack).\n\n",
             grouped(content_cold.bytes), grouped(content_cold.requests), grouped(content_cold.needed),
             grouped(content_again.bytes), grouped(changed), content_files);
  fmt::print("| layout | index bytes | root KiB | cold walk: index KiB by level (requests) | spawn records: round "
             "trips (largest level KiB) | cold lookup: requests, KiB max (median) | full upload: objects (index) | "
             "index objects changed by the revision | revision: objects (+ 1 with a delta) | "
             "returning, index KiB (requests): head and changed pages / delta and patches (delta file, of it the head's patch) |\n"
             "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const LayoutMaker& make : makers) {
    // The first layout is built from nothing. The second is built over it, so a maker can keep
    // objects of the previous layout.
    const auto before = make(*run.before, placed_before, nullptr);
    const auto after = make(*run.after, placed_after, before.get());
    const IndexFetch cold = fetch_index(*before, run.path);
    const DeltaFigures delta = measure_delta(*before, *after);
    // Two returning sessions over the same cold cache: one fetches changed objects whole, the
    // other fetches the delta and patches.
    const IndexFetch pages = fetch_index(*after, run.path, &cold);
    const IndexFetch patched = fetch_index(*after, run.path, &cold, &delta, Update::kDelta);
    // The narrowing to 16 bits is safe here because main rejects boot landblocks above 0xFFFF.
    const Spawn spawn = spawn_trips(*before, static_cast<uint16_t>(run.before->boot_landblock));
    const Lookup lookup = cold_lookups(*run.before, *before);
    DigestSet had;
    for (const IndexObject& o : before->objects()) had.insert(o.digest);
    size_t changed_objects = 0;
    // An object of the new layout counts as changed when its digest was absent from the old one.
    for (const IndexObject& o : after->objects()) changed_objects += had.contains(o.digest) ? 0 : 1;
    // Content packs, boot pack, index packs and root; a revision adds
    // releases/N.json and, with deltas, the delta.
    const size_t full = run.before->manifest.packs.size() + 1 + index_packs(*before) + 1;
    // Changed content files, new index packs, the root, and releases/N.json.
    const size_t revision = content_files + new_index_packs(*before, *after) + 1 + 1;
    fmt::print("| {} | {} | {} | {} ({}) | {} ({}) | {}, {} ({}) | {} ({}) | {} of {} | {} | "
               "{} ({}) / {} ({}) ({}, {}) |\n",
               before->name(), grouped(total_stored(*before)), kib(before->objects()[0].stored), levels_kib(cold),
               grouped(cold.requests), spawn.round_trips, kib(spawn.largest_level), lookup.max_requests,
               kib(lookup.max_bytes), kib(lookup.median_bytes), full, index_packs(*before) + 1, grouped(changed_objects),
               grouped(after->objects().size()), revision, kib(pages.bytes), pages.requests, kib(patched.bytes),
               patched.requests, kib(delta.size), kib(delta.head_patch));
  }
  fmt::print("\n");
}

}  // namespace
}  // namespace mosaicor

int main(int argc, char** argv) {
  using namespace mosaicor;
  CLI::App app("Simulated index layouts and content placements on the session benchmark's walk",
               "mosaicor-index-layouts");
  std::string world, next_world, tree, manifest, next_manifest, boot_text = "A9B4";
  size_t steps_count = 50;
  std::vector<uint64_t> seeds = {1};
  std::vector<uint64_t> gaps = {0, 4, 16, 64};
  uint64_t pack_size = 4u << 20;
  std::vector<size_t> only;
  bool placements = true;
  app.add_option("--world", world, "Directory of the DATs of release N")->required();
  app.add_option("--next-world", next_world, "Directory of the DATs of release N + 1")->required();
  app.add_option("--tree", tree, "The schema 3 output directory that holds both releases")->required();
  app.add_option("--manifest", manifest, "manifest.json of release N")->required();
  app.add_option("--next-manifest", next_manifest, "manifest.json of release N + 1")->required();
  app.add_option("--boot-landblock", boot_text, "Spawn landblock, as the bake's option")->capture_default_str();
  app.add_option("--steps", steps_count, "Landblocks the walk crosses, the spawn included")->capture_default_str();
  app.add_option("--seeds", seeds, "Seeds of the walks")->capture_default_str();
  app.add_option("--gaps", gaps, "Gaps of the merged ranges, KiB")->capture_default_str();
  app.add_option("--layouts", only, "Run only these layouts (numbers from 0, in the table's order)");
  app.add_flag("!--no-placements", placements, "Leave out the content placements");
  CLI11_PARSE(app, argc, argv);
  // The boot landblock is read as hex and must fit 16 bits.
  const auto boot = parse_hex_u32(boot_text);
  if (!boot || *boot > 0xFFFF) {
    std::fprintf(stderr, "Error: --boot-landblock %s is not a landblock\n", boot_text.c_str());
    return 2;
  }

  auto before = load_sim_release(source_of(world, tree, manifest, *boot));
  // The second release is loaded only if the first loaded. Otherwise `after` copies the first
  // error, so the message printed below is always the first failure.
  auto after = before ? load_sim_release(source_of(next_world, tree, next_manifest, *boot)) : before;
  if (!before || !after) {
    std::fprintf(stderr, "Error: %s\n", (before ? after : before).error().message().c_str());
    return 1;
  }

  const PageTarget small{4 * 1024, 4 * 1024, 16 * 1024};
  const PageTarget medium{16 * 1024, 16 * 1024, 16 * 1024};
  const PageTarget large{64 * 1024, 64 * 1024, 64 * 1024};
  const PageTarget sparse{4 * 1024, 512, 16 * 1024};
  const PageTarget cells2{2 * 1024, 16 * 1024, 16 * 1024};
  const PageTarget cells4{4 * 1024, 16 * 1024, 16 * 1024};
  // The order of this list fixes the numbers that --layouts selects by.
  std::vector<LayoutMaker> makers = {
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_id_pages(r, p, small, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_id_pages(r, p, medium, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_id_pages(r, p, large, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_id_pages(r, p, sparse, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_region_pages(r, p, 1, medium, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_region_pages(r, p, 2, medium, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_region_pages(r, p, 4, medium, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_closure_pages(r, p, sparse, false, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_closure_pages(r, p, cells2, true, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_closure_pages(r, p, cells4, true, q); },
      [&](const SimRelease& r, const Placement& p, const IndexLayout* q) { return make_closure_pages(r, p, medium, true, q); },
  };
  if (!only.empty()) {
    std::vector<LayoutMaker> chosen;
    for (size_t i : only) {
      // Numbers out of range are silently skipped. A number given twice runs that layout twice.
      if (i < makers.size()) chosen.push_back(makers[i]);
    }
    makers = std::move(chosen);
  }
  for (uint64_t seed : seeds) {
    // Each seed draws its own walk from the boot landblock over the first release's landblocks.
    // The same path then serves both releases, so their figures compare like for like.
    Run run{&*before, &*after, session_walk(before->landblocks, static_cast<uint16_t>(*boot), steps_count, seed), {}, {}};
    run.steps_before = walk_steps(*before, run.path);
    run.steps_after = walk_steps(*after, run.path);
    uint64_t resources = 0, bytes = 0;
    // Each step lists only positions no earlier step needed, so every position is counted once.
    // Positions that share content are each counted, unlike the schema 2 figure.
    for (const auto& step : run.steps_before) {
      for (uint32_t p : step) {
        ++resources;
        bytes += before->entries[p].stored_length;
      }
    }
    fmt::print("## Walk of {} landblocks from 0x{:04X}, seed {}: {} resources, {} stored bytes; schema 2 sends {} "
               "requests\n\n",
               run.path.size(), *boot, seed, grouped(resources), grouped(bytes),
               grouped(schema2_requests(*before, run.steps_before)));
    if (placements) report_placements(run, gaps, pack_size);
    report_layouts(run, makers);
  }
  return 0;
}
