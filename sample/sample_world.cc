/*
 * Writes the synthetic world's portal, cell and local DAT containers, and optionally the bundle
 * archive, into the output directory one after another. Each container's records are made by its
 * own generator, brought to the requested revision under that container's rules, then written with
 * that container's block size and map id. The portal catalog is the only state carried forward:
 * the cell world and the bundle archive both read it. Each finished file is reported through the
 * callback before the next one is made.
 */
#include "sample/sample_world.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "dat/keep_set_walk.h"
#include "dat/dat_builder.h"
#include "sample/bundle_archive.h"
#include "sample/cell_world.h"
#include "sample/local_world.h"
#include "sample/portal_world.h"
#include "sample/world_revision.h"

namespace mosaicor {

namespace {

using Clock = std::chrono::steady_clock;

// Fixed layout of one DAT container; `part` also keeps each container's revision random stream
// apart from the others.
struct ContainerLayout {
  const char* name;
  uint32_t block_size;
  uint32_t iteration;
  uint32_t part;  // which of the world's parts, for its revisions
};

constexpr ContainerLayout kPortal = {"client_portal.dat", 1024, 1201, 1};
constexpr ContainerLayout kCell = {"client_cell_1.dat", 256, 1202, 2};
constexpr ContainerLayout kLocal = {"client_local_English.dat", 1024, 1203, 3};
constexpr char kBundleName[] = "bundle.qma";

// Revisions leave the spawn neighbourhood's landblocks as they are (the
// boot pack is built from them) and keep new cells among the cell numbers.
RevisionRules cell_revision_rules() {
  // `spawn` holds landblock numbers, compared below with the top 16 bits of each cell id.
  std::vector<uint32_t> spawn = spawn_neighborhood_cells(kSpawnLandblock);
  // New cells keep the 16-bit landblock of their pattern and draw the low half in 0x0100..0xFFFD;
  // from pattern 0xA9B50105 a new id is 0xA9B5xxxx.
  return RevisionRules{
      .may_revise = [spawn = std::move(spawn)](
                        uint32_t id) { return std::ranges::find(spawn, id >> 16) == spawn.end(); },
      .kept_mask = 0xFFFF0000,
      .low_min = 0x0100,
      .low_max = 0xFFFD};
}

// Default mask and range apply, so a new record keeps only its pattern's top byte.
RevisionRules everything_revisable() {
  return RevisionRules{.may_revise = [](uint32_t) { return true; }};
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Revises before counting, so `records` and `compressed` describe what is actually written;
// `start` is taken by the caller before the records were made, so `seconds` covers making and
// writing.
ToolResult<WrittenFile> write_container(const SampleWorldOptions& options,
                                        const ContainerLayout& layout, ContainerFiles files,
                                        const RevisionRules& rules, Clock::time_point start) {
  std::vector<DatBuildFile> records = std::move(files).take();
  revise_records(records, rules, options.seed, options.revision, layout.part);
  WrittenFile written{.name = layout.name, .records = records.size()};
  written.compressed = std::ranges::count_if(records, &DatBuildFile::compress);
  const std::string path = (options.out_dir / layout.name).string();
  const DatBuildOptions build{.block_size = layout.block_size, .master_map_id = layout.iteration};
  if (!write_dat_file(path, std::move(records), build)) {
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: the container could not be written", quoted_form(path))));
  }
  std::error_code error;
  // The error overload keeps a size lookup failure from turning a written container into an error.
  written.file_bytes = std::filesystem::file_size(path, error);
  written.seconds = seconds_since(start);
  return written;
}

}  // namespace

ToolResult<void> write_sample_world(const SampleWorldOptions& options,
                                    const std::function<void(const WrittenFile&)>& on_written) {
  std::error_code error;
  std::filesystem::create_directories(options.out_dir, error);
  if (error) {
    return std::unexpected(ToolError::validation(fmt::format(
        "create directory {}: {}", quoted_form(options.out_dir.string()), error.message())));
  }

  // The portal records go to disk before the cells are made; only the
  // catalog of what they hold stays.
  auto start = Clock::now();
  // Portal comes first because the cell world and the bundle archive both need its catalog.
  PortalWorld portal = make_portal_world(options.scale, options.seed);
  const PortalCatalog catalog = std::move(portal.catalog);
  // Only records that `is_loose_portal_record` accepts may be revised here.
  const RevisionRules portal_rules{.may_revise = is_loose_portal_record};
  MOSAICOR_ASSIGN_OR_RETURN(WrittenFile written,
                   write_container(options, kPortal, std::move(portal.files), portal_rules, start));
  on_written(written);

  start = Clock::now();
  // `make_cell_world` runs as an argument after `start` is reset, so its time counts toward the
  // cell file.
  MOSAICOR_ASSIGN_OR_RETURN(written,
                   write_container(options, kCell,
                                   make_cell_world(options.scale, options.seed, catalog),
                                   cell_revision_rules(), start));
  on_written(written);

  start = Clock::now();
  MOSAICOR_ASSIGN_OR_RETURN(written, write_container(options, kLocal,
                                            make_local_world(options.scale, options.seed),
                                            everything_revisable(), start));
  on_written(written);

  // Without the archive option, the three containers are the whole result.
  if (!options.bundle_archive) return {};
  start = Clock::now();
  const std::string path = (options.out_dir / kBundleName).string();
  // The bundle is revised inside its own writer, which takes the revision directly rather than
  // going through `revise_records`.
  MOSAICOR_ASSIGN_OR_RETURN(const size_t entries,
                   write_bundle_archive(path, options.scale, options.seed, options.revision,
                                        catalog));
  WrittenFile bundle{.name = kBundleName, .records = entries};
  bundle.file_bytes = std::filesystem::file_size(path, error);
  bundle.seconds = seconds_since(start);
  on_written(bundle);
  return {};
}

}  // namespace mosaicor
