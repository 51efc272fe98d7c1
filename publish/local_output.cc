/*
 * Reads and checks a baked output directory before a publish sends any of it. read_local_release
 * opens the directory through a DirectoryTransport and reads it with read_release, rewording
 * errors so they name the directory. verify_shards, verify_links and check_boot_pack_digest each
 * compare files on disk with what their names, link targets or the manifest promise, and return
 * the first mismatch as a validation error that asks for a fresh bake. They share no state and
 * read each file again from disk.
 */
#include "publish/local_output.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "client/directory_transport.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "common/bytes.h"

namespace mosaicor {

namespace {

std::string join(const std::string& dir, std::string_view relative) {
  return (std::filesystem::path(dir) / relative).string();
}

// Turns a failed read into an I/O error that names the "read" step and the path.
ToolResult<std::string> read_file(const std::string& path) {
  MOSAICOR_ASSIGN_OR_RETURN(std::string bytes, read_whole_file(path),
                   [&](const IoError& error) { return ToolError::io("read", path, error); });
  return bytes;
}

// Every mismatch found below ends with the same advice to bake again.
ToolError damaged(const std::string& path, std::string_view what) {
  return ToolError::validation(
      fmt::format("{}: {}; bake the output again before publishing it", quoted_form(path), what));
}

}  // namespace

ToolResult<Release> read_local_release(const std::string& dir, uint64_t max_catalog_bytes) {
  // A directory that cannot be opened is reported as a validation error carrying the transport's
  // message.
  MOSAICOR_ASSIGN_OR_RETURN(std::unique_ptr<DirectoryTransport> transport,
                            DirectoryTransport::open(dir), [](const ClientError& error) {
                              return ToolError::validation(error.message());
                            });
  const std::string where = quoted_form(dir);
  // The empty prefix reads the release from the directory's top.
  MOSAICOR_ASSIGN_OR_RETURN(
      std::optional<Release> release,
      read_release(*transport, "", where, {.max_catalog_bytes = max_catalog_bytes}),
      [&where](const ToolError& error) {
        // The directory's files are named relative to it.
        const std::string& message = error.message();
        // Prefixes the quoted directory only when the message does not already start with it, so a
        // message never names the directory twice.
        return ToolError::validation(message.starts_with(where)
                                         ? message
                                         : fmt::format("{}: {}", where, message));
      });
  // No release means no manifest.json, which is reported as that file missing (ENOENT).
  if (!release) {
    return std::unexpected(
        ToolError::io("read", join(dir, layout::kManifest), IoError::from_errno(ENOENT)));
  }
  return std::move(*release);
}

ToolResult<void> verify_shards(const std::string& dir, const std::vector<std::string>& shards) {
  // Each file is read whole into memory before hashing; the first unreadable or mismatched one
  // stops the loop.
  for (const std::string& shard : shards) {
    const std::string path = join(dir, shard);
    MOSAICOR_ASSIGN_OR_RETURN(const std::string bytes, read_file(path));
    // The file name ends with the digest's hex, whole (schema 1) or its
    // first half (a schema 2 shard, a pack, the index head and delta, which
    // say what they are before it: "index.{h}.bin").
    const std::string stem = std::filesystem::path(shard).stem().string();
    // Keeps the stem after its last dot, or the whole stem when there is none: "index.ab12.bin"
    // has stem "index.ab12" and gives "ab12"; a stem without a dot is compared whole.
    const std::string name = stem.substr(stem.rfind('.') == std::string::npos ? 0 : stem.rfind('.') + 1);
    if (!sha256_hex(as_bytes(bytes)).starts_with(name)) {
      return std::unexpected(damaged(path, "the content does not match the name"));
    }
  }
  return {};
}

ToolResult<void> verify_links(const std::string& dir, const std::vector<std::string>& links,
                              const std::vector<std::string>& targets) {
  std::error_code error;
  // links and targets are parallel: targets[i] is what links[i] must point at, so targets must
  // hold at least as many entries as links.
  for (size_t i = 0; i < links.size(); ++i) {
    const std::string path = join(dir, links[i]);
    const std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(ToolError::io("read link", path, IoError::from_errno(error.value())));
    // Compares the link's stored text as a path, without resolving it, so an equivalent but
    // differently written target counts as a mismatch.
    if (target != targets[i]) {
      return std::unexpected(damaged(path, fmt::format("the link points at {}, not at {}",
                                                       quoted_form(target.string()),
                                                       quoted_form(targets[i]))));
    }
    // is_regular_file follows the link, so a dangling link or a target that is not a regular file
    // is reported as a missing shard.
    if (!std::filesystem::is_regular_file(path, error)) {
      return std::unexpected(damaged(path, "the link's shard is missing"));
    }
  }
  return {};
}

ToolResult<void> check_boot_pack_digest(const std::string& dir, const Release& release) {
  const std::string path = join(dir, release.boot_path);
  MOSAICOR_ASSIGN_OR_RETURN(const std::string bytes, read_file(path));
  // The size is compared first, so a file of the wrong size is rejected without computing its
  // hash.
  if (bytes.size() != release.boot_size || sha256_hex(as_bytes(bytes)) != release.boot_sha256) {
    return std::unexpected(damaged(path, "size or SHA-256 differ from manifest.json"));
  }
  return {};
}

}  // namespace mosaicor
