/*
 * Builds a sample world in one directory: three containers written one after another, each timed
 * from just before its content is made, plus an optional bundle archive. Each finished file is
 * reported through on_written before the next one starts. The portal catalog produced by the first
 * container feeds the cell world and the bundle, so the portal must be made first.
 */
#include "tools/sample/sample_world.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "dat/testing/dat_builder.h"
#include "tools/sample/bundle_archive.h"
#include "tools/sample/cell_world.h"
#include "tools/sample/local_world.h"
#include "tools/sample/portal_world.h"

namespace mosaicor {

namespace {

using Clock = std::chrono::steady_clock;

// A file name and build settings for one container; iteration is passed through as master_map_id.
struct ContainerLayout {
  const char* name;
  uint32_t block_size;
  uint32_t iteration;
};

constexpr ContainerLayout kPortal = {"client_portal.dat", 1024, 1201};
constexpr ContainerLayout kCell = {"client_cell_1.dat", 256, 1202};
constexpr ContainerLayout kLocal = {"client_local_English.dat", 1024, 1203};
constexpr char kBundleName[] = "bundle.qma";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compressed records are counted before the records move into the writer. The file size is read
// with an error_code, so a failed size lookup stores file_size's error value instead of failing
// the call.
ToolResult<WrittenFile> write_container(const std::filesystem::path& dir,
                                        const ContainerLayout& layout, ContainerFiles files,
                                        Clock::time_point start) {
  std::vector<DatBuildFile> records = std::move(files).take();
  WrittenFile written{.name = layout.name, .records = records.size()};
  written.compressed = std::ranges::count_if(records, &DatBuildFile::compress);
  const std::string path = (dir / layout.name).string();
  const DatBuildOptions options{.block_size = layout.block_size, .master_map_id = layout.iteration};
  if (!write_dat_file(path, std::move(records), options)) {
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: the container could not be written", quoted_form(path))));
  }
  std::error_code error;
  written.file_bytes = std::filesystem::file_size(path, error);
  written.seconds = seconds_since(start);
  return written;
}

}  // namespace

ToolResult<void> write_sample_world(const SampleWorldOptions& options,
                                    const std::function<void(const WrittenFile&)>& on_written) {
  std::error_code error;
  // An existing directory is not an error; only a set error code aborts.
  std::filesystem::create_directories(options.out_dir, error);
  if (error) {
    return std::unexpected(ToolError::validation(fmt::format(
        "create directory {}: {}", quoted_form(options.out_dir.string()), error.message())));
  }

  // The portal records go to disk before the cells are made; only the
  // catalog of what they hold stays.
  auto start = Clock::now();
  PortalWorld portal = make_portal_world(options.scale, options.seed);
  // The catalog is moved out before the files are handed over, so it outlives the portal write.
  const PortalCatalog catalog = std::move(portal.catalog);
  auto written = write_container(options.out_dir, kPortal, std::move(portal.files), start);
  if (!written) return std::unexpected(written.error());
  on_written(*written);

  start = Clock::now();
  written = write_container(options.out_dir, kCell,
                            make_cell_world(options.scale, options.seed, catalog), start);
  if (!written) return std::unexpected(written.error());
  on_written(*written);

  start = Clock::now();
  written = write_container(options.out_dir, kLocal, make_local_world(options.scale, options.seed),
                            start);
  if (!written) return std::unexpected(written.error());
  on_written(*written);

  // Without bundle_archive, the three containers are the whole output.
  if (!options.bundle_archive) return {};
  start = Clock::now();
  const std::string path = (options.out_dir / kBundleName).string();
  auto entries = write_bundle_archive(path, options.scale, options.seed, catalog);
  if (!entries) return std::unexpected(entries.error());
  // records holds the archive's entry count.
  WrittenFile bundle{.name = kBundleName, .records = *entries};
  bundle.file_bytes = std::filesystem::file_size(path, error);
  bundle.seconds = seconds_since(start);
  on_written(bundle);
  return {};
}

}  // namespace mosaicor
