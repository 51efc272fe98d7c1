#ifndef MOSAICOR_BAKE_INPUT_BUNDLE_H_
#define MOSAICOR_BAKE_INPUT_BUNDLE_H_

#include <atomic>
#include <string>
#include <string_view>

#include "dat/asset_bundle.h"
#include "dat/dat_database.h"
#include "bake/options.h"
#include "cli/progress.h"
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

// The one progress line of reading the DAT containers, fed by both input
// workers and drawn by the main thread alone.
class SharedProgress {
 public:
  SharedProgress(std::string label, uint64_t total)
      : line_(std::move(label), total), total_(total) {}
  // Any thread.
  void add(uint64_t count) { done_.fetch_add(count, std::memory_order_relaxed); }
  // The main thread only.
  void draw() {
    const uint64_t done = done_.load(std::memory_order_relaxed);
    line_.advance(done - shown_);
    shown_ = done;
  }
  // The main thread only, once every worker is done: the containers' own
  // structure is counted in their sizes but read as no file.
  void finish() {
    if (shown_ < total_) line_.advance(total_ - shown_);
    shown_ = total_;
  }

 private:
  Progress line_;
  uint64_t total_;
  std::atomic<uint64_t> done_ = 0;
  uint64_t shown_ = 0;
};

// Every file of one opened DAT container, under `label`, adding the bytes
// read to `progress`; draws it only when `on_main_thread`. On a worker
// thread it neither logs nor draws.
ToolResult<void> ingest_dat_into(const DatDatabase& database, std::string_view label,
                                 BundleEntriesBuilder& entries, SharedProgress& progress,
                                 bool on_main_thread);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_INPUT_BUNDLE_H_
