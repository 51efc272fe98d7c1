#ifndef MOSAICOR_BAKE_INPUT_BUNDLE_H_
#define MOSAICOR_BAKE_INPUT_BUNDLE_H_

#include <atomic>
#include <string>
#include <string_view>

#include "dat/asset_bundle.h"
#include "dat/dat_database.h"
#include "bake/options.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Loads every input into memory: the QMA archive, the retail DAT files, or
// both with the DAT files laid over the archive. An input that changes while
// it is read (cut short, written to, replaced) fails the run: what was read
// from it may mix two versions.
ToolResult<AssetBundle> read_input_bundle(const MosaicorOptions& options);

// Logs the bundle's size at info level (entries and resource bytes).
void log_bundle_size(const AssetBundle& bundle);

// Every entry of an archive except those flagged to be passed over.
ToolResult<AssetBundle> read_from_qma(const std::string& path);

// Whichever of the portal, cell and local DAT files are named, read two at a
// time; a failure is reported as reading them one by one in that order would
// meet it first.
ToolResult<AssetBundle> read_from_canonical_dats(const MosaicorOptions& options);

// Every file of one opened DAT container, under `label`. Runs on an input
// worker thread: it neither logs nor draws progress, and adds the bytes it
// has read to `bytes_read` for the main thread to show.
ToolResult<void> ingest_dat_into(const DatDatabase& database, std::string_view label,
                                 BundleEntriesBuilder& entries,
                                 std::atomic<uint64_t>& bytes_read);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_INPUT_BUNDLE_H_
