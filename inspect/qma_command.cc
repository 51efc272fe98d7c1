/*
 * Implements qma list and qma extract on top of QmaReader, and write_resource_output, which get
 * also uses for trees it fetches whole. Every failure goes through fail, which prints the error on
 * standard error and returns 1.
 */
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/quote.h"
#include "dat/archive/qma_reader.h"
#include "manifest/shard_key.h"
#include "inspect/commands.h"

namespace mosaicor {
namespace {

int fail(std::string_view text) {
  // Flushing first keeps anything already printed on standard output ahead of the error text when
  // both streams share a terminal.
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

}  // namespace

int run_qma_list(const std::string& path) {
  auto reader = QmaReader::open(path);
  if (!reader) return fail(fmt::format("{}: {}", quoted_form(path), reader.error().to_string()));
  int status = 0;
  // A bad entry is reported and skipped, so the listing goes on; the status becomes 1 once any
  // line fails.
  for (uint32_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) {
      status = fail(fmt::format("{}: entry {}: {}", quoted_form(path), i, entry.error().to_string()));
      continue;
    }
    // One bad stored namespace spoils only its own line.
    auto ns = entry->namespace_id();
    if (!ns) {
      status = fail(fmt::format("{}: entry {}: {}", quoted_form(path), i, ns.error().to_string()));
      continue;
    }
    fmt::print("{} type=0x{:08X} size={} stored={} flags=0x{:02X}\n",
               format_shard_key(ns->as_str(), entry->file_id), entry->type_id, entry->size,
               entry->comp_size, entry->flags);
  }
  return status;
}

int write_resource_output(std::span<const uint8_t> bytes, const std::optional<std::string>& output) {
  if (!output) {
    // The raw descriptor write bypasses stdio, so any buffered text is flushed first to keep its
    // order.
    std::fflush(stdout);
    if (auto written = write_all(STDOUT_FILENO, bytes); !written) {
      return fail(fmt::format("write standard output: {}", written.error().text));
    }
    return 0;
  }
  auto file = create_truncate(*output);
  // A default-constructed expected holds success; each step runs only if all earlier ones
  // succeeded, so the first failure is the one reported, and file is never dereferenced when
  // creating it failed.
  std::expected<void, IoError> written;
  if (!file) written = std::unexpected(file.error());
  if (written) written = write_all(file->get(), bytes);
  if (written) written = file->close();
  if (!written) return fail(fmt::format("write {}: {}", quoted_form(*output), written.error().text));
  return 0;
}

int run_qma_extract(const std::string& path, const std::string& label, uint32_t file_id,
                    const std::optional<std::string>& output) {
  auto reader = QmaReader::open(path);
  if (!reader) return fail(fmt::format("{}: {}", quoted_form(path), reader.error().to_string()));
  auto bytes = reader->get_file_in_namespace(label, file_id);
  if (!bytes) {
    return fail(fmt::format("{}: {}: {}", quoted_form(path), format_shard_key(label, file_id),
                            bytes.error().to_string()));
  }
  return write_resource_output(*bytes, output);
}

}  // namespace mosaicor
