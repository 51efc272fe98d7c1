/*
 * Gives RemoteStore a default batch write, plus two helpers that turn a store's client errors into
 * tool errors: one treats a missing file as no file, and one names the path it wrote.
 */
#include "publish/remote_store.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"

namespace mosaicor {

ToolResult<void> RemoteStore::write_all(std::span<const FileBytes> files,
                                        const CopyOptions& options) {
  // Stops at the first failed write; files written before it stay written.
  for (const FileBytes& file : files) {
    MOSAICOR_RETURN_IF_ERROR(write(file.path, std::string(file.bytes), options));
  }
  return {};
}

ToolResult<std::optional<std::string>> read_if_there(RemoteStore& store, const std::string& path,
                                                     uint64_t max_bytes) {
  auto file = store.fetch(path, max_bytes);
  // Only a not-found outcome means absence; any other failure, a file over max_bytes included,
  // becomes a validation error.
  if (!file && file.error().kind() == ClientError::Kind::kNotFound) return std::nullopt;
  if (!file) return std::unexpected(ToolError::validation(file.error().message()));
  return std::move(file->bytes);
}

ToolResult<void> write_to(RemoteStore& store, const std::string& path, const std::string& bytes,
                          CacheClass cache) {
  MOSAICOR_RETURN_IF_ERROR(store.write(path, bytes, {.cache = cache}), [&](const ToolError& error) {
    return ToolError::validation(
        fmt::format("write {}: {}", quoted_form(store.locate(path)), error.message()));
  });
  return {};
}

}  // namespace mosaicor
