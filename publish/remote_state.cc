/*
 * Reads a remote's current state through rclone subprocesses: single files with cat, releases by
 * parsing a directory's manifest and reading, through the same path, whatever parse_release asks
 * for, and listings with lsf that list_files and list_dirs turn into paths. For reads and
 * listings, rclone's not-found statuses mean absent or empty rather than an error, unless the run
 * was interrupted.
 */
#include "publish/remote_state.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "publish/remote_path.h"

namespace mosaicor {

namespace {

// rclone's statuses for a directory and for a file that do not exist.
bool is_not_found(int status) { return status == kRcloneNotFound || status == 4; }

// The lines of rclone's listing output.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // A last line without a newline is kept and empty lines are dropped: "a\n\nb" gives "a" and
    // "b".
    const size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

ToolResult<std::optional<std::string>> RemoteState::read(const std::string& path) const {
  const std::string full = remote_join(remote_, path);
  RcloneResult result =
      rclone_.run({.args = {"cat"}, .paths = {full}, .capture_output = true});
  if (result.status == 0) return std::move(result.output);
  // Not found is absence only when no interrupt came; an interrupted cat is always an error.
  if (is_not_found(result.status) && !Rclone::interrupted()) return std::nullopt;
  return std::unexpected(ToolError::validation(
      fmt::format("read {}: {}", quoted_form(full), describe_failure("cat", result))));
}

ToolResult<std::optional<Release>> RemoteState::release(const std::string& dir,
                                                         bool missing_catalogs_ok) const {
  MOSAICOR_ASSIGN_OR_RETURN(std::optional<std::string> manifest,
                   read(dir + std::string(layout::kManifest)));
  if (!manifest) return std::nullopt;
  // Paths parse_release asks for are read relative to the manifest's own directory.
  const ReleaseFetch fetch = [&](const std::string& path) { return read(dir + path); };
  return parse_release(std::move(*manifest), fetch,
                       quoted_form(remote_join(remote_, dir + std::string(layout::kManifest))),
                       missing_catalogs_ok);
}

ToolResult<std::string> RemoteState::list(const std::string& dir,
                                          const std::vector<std::string>& flags) const {
  const std::string full = remote_join(remote_, dir);
  std::vector<std::string> args = {"lsf"};
  args.insert(args.end(), flags.begin(), flags.end());
  RcloneResult result = rclone_.run({.args = args, .paths = {full}, .capture_output = true});
  if (result.status == 0) return std::move(result.output);
  // A missing directory lists as empty, so callers see no files rather than an error.
  if (is_not_found(result.status) && !Rclone::interrupted()) return std::string();
  return std::unexpected(ToolError::validation(
      fmt::format("list {}: {}", quoted_form(full), describe_failure("lsf", result))));
}

ToolResult<FileSizes> RemoteState::list_files(const std::string& dir, bool links) const {
  // Size first: a tab cannot end a size, and the path takes the rest.
  std::vector<std::string> flags = {"-R", "--files-only", "--format", "sp", "--separator", "\t"};
  if (links) flags.push_back("--links");
  MOSAICOR_ASSIGN_OR_RETURN(const std::string text, list(dir, flags));
  FileSizes files;
  for (const std::string_view line : lines_of(text)) {
    const size_t tab = line.find('\t');
    uint64_t size = 0;
    // The size is parsed from the start of the line up to the first tab; a line without a tab or
    // with a non-numeric size fails the whole listing.
    if (tab == std::string_view::npos ||
        std::from_chars(line.data(), line.data() + tab, size).ec != std::errc()) {
      return std::unexpected(ToolError::validation(fmt::format(
          "list {}: unexpected line {}", quoted_form(remote_join(remote_, dir)),
          quoted_form(line))));
    }
    // Keys carry `dir`: line "1024\tpacks/a.qma" in "v3" gives "v3/packs/a.qma" of 1024 bytes; a
    // later tab stays part of the path.
    files.emplace(dir + "/" + std::string(line.substr(tab + 1)), size);
  }
  return files;
}

ToolResult<std::vector<std::string>> RemoteState::list_dirs(const std::string& dir) const {
  MOSAICOR_ASSIGN_OR_RETURN(const std::string text, list(dir, {"--dirs-only"}));
  std::vector<std::string> dirs;
  for (std::string_view name : lines_of(text)) {
    // lsf ends directory names with '/', dropped here; an entry left empty is skipped.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!name.empty()) dirs.emplace_back(name);
  }
  return dirs;
}

}  // namespace mosaicor
