/*
 * Reads and writes single whole files of an rclone remote: a read goes through RcloneTransport and
 * turns a missing file into an empty optional, a write streams the bytes to rclone rcat, and any
 * other failure of either becomes a validation error.
 */
#include "publish/remote_file.h"

#include <fmt/format.h>

#include "common/quote.h"
#include "publish/rclone_transport.h"
#include "publish/remote_path.h"

namespace mosaicor {

ToolResult<std::optional<std::string>> read_remote_file(const Rclone& rclone,
                                                        const std::string& remote,
                                                        const std::string& relative,
                                                        uint64_t max_bytes) {
  RcloneTransport transport(rclone, remote);
  auto file = transport.fetch(relative, max_bytes);
  // Only not found means absent; any other fetch failure is reported as an error.
  if (!file && file.error().kind() == ClientError::Kind::kNotFound) return std::nullopt;
  if (!file) return std::unexpected(ToolError::validation(file.error().message()));
  return std::move(file->bytes);
}

ToolResult<void> write_remote_file(const Rclone& rclone, const std::string& remote,
                                   const std::string& relative, const std::string& bytes) {
  const std::string where = remote_join(remote, relative);
  const RcloneResult result = rclone.run({.args = {"rcat"}, .paths = {where}, .input = bytes});
  // An interrupt counts as failure even when rclone exited 0, so a cut-short write is never taken
  // as done.
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: {}", quoted_form(where), describe_failure("rcat", result))));
  }
  return {};
}

}  // namespace mosaicor
