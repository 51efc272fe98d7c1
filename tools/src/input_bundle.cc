#include "tools/src/input_bundle.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dat/src/archive/qma_reader.h"
#include "tools/src/progress.h"

namespace mosaicor {
namespace {

ToolError read_failed(std::string_view label, uint32_t file_id, const DatError& error) {
  return ToolError::validation(
      fmt::format("read {}/{:#x}: {}", label, file_id, error.to_string()));
}

// Every resource of a well-formed archive or container has stored bytes of
// its own, so together they fit in the file. Entries that share stored bytes would
// let a small file fill memory with copies of the same data; counting as the
// entries are read stops that before the copies are made.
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

 private:
  const char* what_;
  uint64_t file_length_;
  uint64_t claimed_ = 0;
};

struct DatInput {
  const std::optional<std::string>& path;
  std::string_view label;
  uint32_t AssetBundle::*iteration;
};

}  // namespace

ToolResult<AssetBundle> read_from_qma(const std::string& path) {
  auto reader = QmaReader::open(path);
  if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().to_string()));

  AssetBundle bundle;
  StoredBytesBudget budget("QMA", reader->file_len());
  const uint32_t count = reader->entry_count();
  Progress progress(fmt::format("reading {}", path), count);
  for (uint32_t i = 0; i < count; ++i, progress.advance()) {
    auto entry = reader->read_entry_at(i);
    if (!entry) {
      return std::unexpected(
          ToolError::validation(fmt::format("QMA entry read: {}", entry.error().to_string())));
    }
    if (entry->flags & kQmaFlagSkipEnumeration) continue;
    auto ns = entry->namespace_id();
    if (!ns) {
      return std::unexpected(ToolError::validation(
          fmt::format("QMA entry namespace decode: {}", ns.error().to_string())));
    }
    if (auto overdrawn = budget.take(entry->comp_size)) {
      return std::unexpected(read_failed(ns->as_str(), entry->file_id, *overdrawn));
    }
    auto bytes = reader->get_file_in_namespace(ns->as_str(), entry->file_id);
    if (!bytes) return std::unexpected(read_failed(ns->as_str(), entry->file_id, bytes.error()));
    bundle.entries.insert_or_assign(ResourceKey{*ns, entry->file_id}, std::move(*bytes));
  }
  return bundle;
}

ToolResult<void> ingest_dat_into(const DatDatabase& database, std::string_view label,
                                 std::map<ResourceKey, Bytes>& entries) {
  const ResourceNamespace ns = known_namespace(label);
  // Read in offset order: the container is then read front to back, and the
  // result does not depend on the order because `entries` is keyed.
  std::vector<const DatFileEntry*> files;
  files.reserve(database.files().size());
  for (const auto& [id, entry] : database.files()) files.push_back(&entry);
  std::sort(files.begin(), files.end(), [](const DatFileEntry* a, const DatFileEntry* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->id < b->id;
  });
  Progress progress(fmt::format("reading {}", label), files.size());
  // The bundle keeps a copy of every file, so the container's pages need not
  // stay resident as well once read.
  StoredBytesBudget budget("DAT", database.container_length());
  constexpr uint64_t kReleaseEvery = 64 << 20;
  uint64_t read_since_release = 0;
  for (const DatFileEntry* entry : files) {
    progress.advance();
    read_since_release += entry->size;
    if (read_since_release >= kReleaseEvery) {
      database.release_resident_pages();
      read_since_release = 0;
    }
    if (auto overdrawn = budget.take(entry->size)) {
      return std::unexpected(read_failed(label, entry->id, *overdrawn));
    }
    auto bytes = database.get_file(entry->id);
    if (!bytes) return std::unexpected(read_failed(label, entry->id, bytes.error()));
    entries.insert_or_assign(ResourceKey{ns, entry->id}, std::move(*bytes));
  }
  return {};
}

ToolResult<AssetBundle> read_from_canonical_dats(const MosaicorOptions& options) {
  const DatInput inputs[] = {
      {options.eor_portal, kPortalLabel, &AssetBundle::portal_dat_iteration},
      {options.eor_cell, kCellLabel, &AssetBundle::cell_dat_iteration},
      {options.eor_local, kLocalLabel, &AssetBundle::local_dat_iteration},
  };
  AssetBundle bundle;
  for (const DatInput& input : inputs) {
    if (!input.path) continue;
    // Scoped so that each container is closed before the next one opens.
    auto database = DatDatabase::open(*input.path);
    if (!database) {
      return std::unexpected(ToolError::dat_open(*input.path, database.error().to_string()));
    }
    bundle.*input.iteration = database->header().master_map_id;
    if (auto ingested = ingest_dat_into(*database, input.label, bundle.entries); !ingested) {
      return std::unexpected(std::move(ingested.error()));
    }
  }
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

  auto bundle = read_from_qma(*options.input);
  if (!bundle) return bundle;
  auto dats = read_from_canonical_dats(options);
  if (!dats) return std::unexpected(std::move(dats.error()));
  // DAT bytes replace archive bytes under the same key; other archive keys stay.
  for (auto& [key, bytes] : dats->entries) bundle->entries.insert_or_assign(key, std::move(bytes));
  bundle->portal_dat_iteration = dats->portal_dat_iteration;
  bundle->cell_dat_iteration = dats->cell_dat_iteration;
  bundle->local_dat_iteration = dats->local_dat_iteration;
  return bundle;
}

}  // namespace mosaicor
