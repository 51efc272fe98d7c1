#include "bake/input_bundle.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "dat/archive/qma_reader.h"
#include "cli/progress.h"

namespace mosaicor {
namespace {

ToolError read_failed(std::string_view label, uint32_t file_id, const DatError& error) {
  return ToolError::validation(
      fmt::format("read {}/{:#x}: {}", label, file_id, error.to_string()));
}

// Every resource of a well-formed archive or container has stored bytes of
// its own, so together they fit in the file. Entries that share stored bytes
// would let a small file fill memory with copies of the same data; counting
// before the copies are made stops that.
class StoredBytesBudget {
 public:
  StoredBytesBudget(const char* what, uint64_t file_length)
      : what_(what), file_length_(file_length) {}

  std::optional<DatError> take(uint64_t stored) {
    // One entry larger than the file fails on its own read, as it should.
    if (stored > file_length_) return std::nullopt;
    claimed_ += stored;
    if (claimed_ <= file_length_) return std::nullopt;
    return DatError::corruption(fmt::format(
        "{} entries claim {} stored bytes in all, more than the file's {} bytes hold "
        "(entries share stored data)",
        what_, claimed_, file_length_));
  }

  uint64_t claimed() const { return claimed_; }

 private:
  const char* what_;
  uint64_t file_length_;
  uint64_t claimed_ = 0;
};

// What reading `path` through `reader` came to. A file that changed while it
// was read fails the load whatever the reads said: a read that failed most
// likely failed because of it, and one that succeeded may hold a mix of the
// old file and the new.
template <typename Reader>
ToolResult<void> unless_changed(const Reader& reader, const std::string& path,
                                ToolResult<void> outcome) {
  if (!reader.changed_since_open()) return outcome;
  std::string message = fmt::format("input {} changed while being read", quoted_form(path));
  if (!outcome) message += ": " + outcome.error().message();
  return std::unexpected(ToolError::validation(std::move(message)));
}

// Index records read per call when walking an archive's whole index.
constexpr uint32_t kIndexBatch = 4096;

// The plan of an archive's load, from one walk over its index: how much
// memory the resources take, which spans a lookup resolves position by
// position, and the first failure that no data read comes before.
struct QmaPlan {
  uint64_t reserve_bytes = 0;
  size_t entries = 0;
  // Per span: its records carry its namespace and strictly ascending ids, so
  // the lookup of a record's own key finds that very record.
  std::vector<bool> span_in_order;
  // Where the walk stopped and why; the data reads run up to that position.
  uint32_t end = 0;
  std::optional<ToolError> failure;
};

// Calls `visit(position, entry, span index)` for every index record from
// position 0 up to `end`, reading the index in batches; fails with the
// failed batch's first position.
template <typename Visit>
std::expected<void, std::pair<uint32_t, DatError>> walk_index(const QmaReader& reader,
                                                              uint32_t end, Visit&& visit) {
  const std::vector<QmaNamespaceIndexEntry>& spans = reader.spans();
  size_t span = 0;
  for (uint32_t first = 0; first < end;) {
    const uint32_t count = std::min(kIndexBatch, end - first);
    auto batch = reader.read_entries(first, count);
    if (!batch) return std::unexpected(std::pair(first, std::move(batch.error())));
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t position = first + k;
      while (position >= spans[span].start_index + spans[span].entry_count) ++span;
      if (!visit(position, (*batch)[k], span)) return {};
    }
    first += count;
  }
  return {};
}

QmaPlan plan_qma_load(const QmaReader& reader) {
  QmaPlan plan;
  plan.span_in_order.assign(reader.spans().size(), true);
  plan.end = reader.entry_count();
  StoredBytesBudget budget("QMA", reader.file_len());
  uint64_t compressed_bytes = 0;
  uint32_t previous_id = 0;
  auto walked = walk_index(reader, plan.end, [&](uint32_t i, const QmaEntry& entry, size_t s) {
    const QmaNamespaceIndexEntry& span = reader.spans()[s];
    if (entry.namespace_bytes != span.ns.bytes() ||
        (i > span.start_index && entry.file_id <= previous_id)) {
      plan.span_in_order[s] = false;
    }
    previous_id = entry.file_id;
    if (entry.flags & kQmaFlagSkipEnumeration) return true;
    auto ns = entry.namespace_id();
    if (!ns) {
      plan.failure = ToolError::validation(
          fmt::format("QMA entry namespace decode: {}", ns.error().to_string()));
    } else if (auto overdrawn = budget.take(entry.comp_size)) {
      plan.failure = read_failed(ns->as_str(), entry.file_id, *overdrawn);
    }
    if (plan.failure) {
      plan.end = i;
      return false;
    }
    ++plan.entries;
    if (entry.flags & kQmaFlagCompressed) compressed_bytes += entry.size;
    return true;
  });
  if (!walked) {
    plan.end = walked.error().first;
    plan.failure = ToolError::validation(
        fmt::format("QMA entry read: {}", walked.error().second.to_string()));
  }
  // Stored bytes are backed by the file; what compressed ones expand to is
  // only claimed, so it gets no more than a few times the file up front.
  // Anything beyond comes from memory added as it is needed.
  plan.reserve_bytes =
      budget.claimed() + std::min(compressed_bytes, 4 * reader.file_len());
  return plan;
}

ToolResult<void> load_qma_entries(const QmaReader& reader, const std::string& path,
                                  BundleEntriesBuilder& entries) {
  const QmaPlan plan = plan_qma_load(reader);
  entries.reserve(plan.entries, plan.reserve_bytes);
  Progress progress(fmt::format("reading {}", path), plan.entries);
  Bytes scratch;
  std::optional<ToolError> failure;
  auto walked = walk_index(reader, plan.end, [&](uint32_t, const QmaEntry& entry, size_t s) {
    if (entry.flags & kQmaFlagSkipEnumeration) return true;
    progress.advance();
    auto ns = entry.namespace_id();
    if (!ns) {
      failure = ToolError::validation(
          fmt::format("QMA entry namespace decode: {}", ns.error().to_string()));
      return false;
    }
    std::span<const uint8_t> bytes;
    if (plan.span_in_order[s]) {
      auto read = reader.read_entry_data_into(entry, entries, scratch);
      if (read) bytes = *read;
      else failure = read_failed(ns->as_str(), entry.file_id, read.error());
    } else {
      // Out of order, a lookup by key may resolve to another record than
      // this one: ask it, as the format defines.
      auto looked_up = reader.get_file_in_namespace(ns->as_str(), entry.file_id);
      if (looked_up) {
        bytes = entries.keep(std::move(*looked_up));
      } else {
        failure = read_failed(ns->as_str(), entry.file_id, looked_up.error());
      }
    }
    if (failure) return false;
    entries.add(ResourceKey{*ns, entry.file_id}, bytes);
    return true;
  });
  if (!walked) {
    return std::unexpected(ToolError::validation(
        fmt::format("QMA entry read: {}", walked.error().second.to_string())));
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (plan.failure) return std::unexpected(*plan.failure);
  return {};
}

struct DatInput {
  const std::optional<std::string>& path;
  std::string_view label;
  uint32_t AssetBundle::*iteration;
};

}  // namespace

ToolResult<AssetBundle> read_from_qma(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(const QmaReader reader, QmaReader::open(path), [&](const DatError& e) {
    return ToolError::dat_open(path, e.to_string());
  });
  BundleEntriesBuilder entries;
  MOSAICOR_RETURN_IF_ERROR(unless_changed(reader, path, load_qma_entries(reader, path, entries)));
  AssetBundle bundle;
  bundle.entries = std::move(entries).finish();
  return bundle;
}

ToolResult<void> ingest_dat_into(const DatDatabase& database, std::string_view label,
                                 BundleEntriesBuilder& entries, SharedProgress& progress,
                                 bool on_main_thread) {
  const ResourceNamespace ns = known_namespace(label);
  // Read in offset order: the container is then read front to back, and the
  // result does not depend on the order because the entries end up keyed.
  // The sort keys sit beside the pointers, so that sorting touches no entry.
  struct Placed {
    uint64_t offset;
    uint32_t id;
    const DatFileEntry* entry;
  };
  std::vector<Placed> files;
  files.reserve(database.files().size());
  for (const auto& [id, entry] : database.files()) files.push_back({entry.offset, entry.id, &entry});
  std::sort(files.begin(), files.end(), [](const Placed& a, const Placed& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.id < b.id;
  });

  // The memory for every file is sized from the directory before any is
  // read; the budget keeps that within what the container holds.
  StoredBytesBudget budget("DAT", database.container_length());
  size_t end = files.size();
  std::optional<ToolError> overdrawn;
  for (size_t i = 0; i < files.size() && !overdrawn; ++i) {
    if (auto error = budget.take(files[i].entry->size)) {
      overdrawn = read_failed(label, files[i].id, *error);
      end = i;
    }
  }
  entries.reserve(end, budget.claimed());

  // The container is read front to back a window at a time: each window's
  // pages are mapped in by one call, and leave resident memory once passed
  // (they stay in the page cache), so the container and the bundle's copy
  // of it are not both held.
  constexpr uint64_t kWindow = 16 << 20;
  uint64_t window_end = 0;
  Bytes scratch;
  for (size_t i = 0; i < end; ++i) {
    const DatFileEntry& entry = *files[i].entry;
    progress.add(entry.size);
    if (on_main_thread) progress.draw();
    if (entry.offset >= window_end) {
      database.release_resident_pages();
      database.read_ahead(entry.offset, kWindow);
      window_end = uint64_t{entry.offset} + kWindow;
    }
    MOSAICOR_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes,
                     database.get_file_into(entry, entries, scratch),
                     [&](const DatError& e) { return read_failed(label, entry.id, e); });
    entries.add(ResourceKey{ns, entry.id}, bytes);
  }
  if (overdrawn) return std::unexpected(std::move(*overdrawn));
  return {};
}

ToolResult<AssetBundle> read_from_canonical_dats(const MosaicorOptions& options) {
  const DatInput inputs[] = {
      {options.eor_portal, kPortalLabel, &AssetBundle::portal_dat_iteration},
      {options.eor_cell, kCellLabel, &AssetBundle::cell_dat_iteration},
      {options.eor_local, kLocalLabel, &AssetBundle::local_dat_iteration},
  };
  constexpr size_t kInputs = std::size(inputs);
  struct Loaded {
    ToolResult<void> outcome;
    uint32_t iteration = 0;
    BundleEntriesBuilder entries;
  };
  std::array<Loaded, kInputs> loaded;
  std::vector<std::pair<uint64_t, size_t>> by_size;
  uint64_t total_bytes = 0;
  std::vector<std::string_view> labels;
  for (size_t i = 0; i < kInputs; ++i) {
    if (!inputs[i].path) continue;
    struct stat st;
    by_size.emplace_back(::stat(inputs[i].path->c_str(), &st) == 0 ? st.st_size : 0, i);
    total_bytes += by_size.back().first;
    labels.push_back(inputs[i].label);
  }
  std::sort(by_size.begin(), by_size.end(), std::greater<>());
  SharedProgress progress(fmt::format("reading {}", fmt::join(labels, ", ")), total_bytes);

  auto load = [&](size_t i, bool on_main_thread) {
    const DatInput& input = inputs[i];
    auto database = DatDatabase::open(*input.path);
    if (!database) {
      loaded[i].outcome =
          std::unexpected(ToolError::dat_open(*input.path, database.error().to_string()));
      return;
    }
    loaded[i].iteration = database->header().master_map_id;
    loaded[i].outcome = unless_changed(
        *database, *input.path,
        ingest_dat_into(*database, input.label, loaded[i].entries, progress, on_main_thread));
  };

  // Two workers take the containers largest first, so that they finish
  // together: the copying and the first touch of the bundle's memory, which
  // is most of the time, go at the speed of two cores instead of one.
  std::atomic<size_t> next = 0;
  auto work = [&](bool on_main_thread) {
    for (size_t k = next++; k < by_size.size(); k = next++) {
      load(by_size[k].second, on_main_thread);
    }
  };
  {
    // The run is otherwise single-threaded; the helper is kept only because
    // it is measured faster, and is fenced: it does not log, draws no
    // progress (the main thread draws the phase's one line from the count
    // both add to), and touches no digest engine (the process-wide one is
    // for single-threaded use only). It is joined before `loaded` is read,
    // however `work` ends (an exception included: the future waits in its
    // destructor).
    std::future<void> helper = std::async(std::launch::async, work, false);
    work(true);
    while (helper.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      progress.draw();
    }
    helper.get();
    progress.finish();
  }

  AssetBundle bundle;
  BundleEntriesBuilder entries;
  size_t total = 0;
  for (const Loaded& one : loaded) total += one.entries.added();
  entries.reserve(total, 0);
  for (size_t i = 0; i < kInputs; ++i) {
    if (!inputs[i].path) continue;
    MOSAICOR_RETURN_IF_ERROR(std::move(loaded[i].outcome));
    bundle.*inputs[i].iteration = loaded[i].iteration;
    entries.append(std::move(loaded[i].entries));
  }
  bundle.entries = std::move(entries).finish();
  // The helper thread's allocations (a container's directory above all)
  // were made in a heap of its own, which the rest of the run never
  // reuses: what they freed goes back to the system now instead of staying
  // resident until exit.
  ::malloc_trim(0);
  return bundle;
}

void log_bundle_size(const AssetBundle& bundle) {
  uint64_t bytes = 0;
  for (const auto& [key, data] : bundle.entries) bytes += data.size();
  spdlog::info("bundle: {} entries, {} bytes", bundle.entries.size(), bytes);
}

ToolResult<AssetBundle> read_input_bundle(const MosaicorOptions& options) {
  const bool any_dat = options.eor_portal || options.eor_cell || options.eor_local;
  if (!options.input && !any_dat) {
    return std::unexpected(
        ToolError::validation("--input or one of --eor-portal/--eor-cell/--eor-local required"));
  }
  if (!any_dat) return read_from_qma(*options.input);
  if (!options.input) return read_from_canonical_dats(options);

  MOSAICOR_ASSIGN_OR_RETURN(AssetBundle bundle, read_from_qma(*options.input));
  MOSAICOR_ASSIGN_OR_RETURN(AssetBundle dats, read_from_canonical_dats(options));
  // DAT bytes replace archive bytes under the same key; other archive keys stay.
  bundle.entries.overlay(std::move(dats.entries));
  bundle.portal_dat_iteration = dats.portal_dat_iteration;
  bundle.cell_dat_iteration = dats.cell_dat_iteration;
  bundle.local_dat_iteration = dats.local_dat_iteration;
  return bundle;
}

}  // namespace mosaicor
