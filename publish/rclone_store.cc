/*
 * Implements the remote store and transport on top of rclone runs. Reads go through lsjson
 * listings, parsed line by line into ListedFile entries with sizes and times, through cat for
 * single files, and through copy into a scratch directory for batches. read_from_copy can prefetch
 * a directory into a scratch copy that later fetches use, until forget_copy drops it for any write
 * or removal touching that directory. Writes use copy, copyto, rcat and moveto. replacement probes
 * the backend's features once and decides whether a file is written in place, or written beside
 * its target and then moved or renamed. Each run checks the shared interrupted flag as well as
 * rclone's status.
 */
#include "publish/rclone_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/bytes.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "common/file_io.h"
#include "publish/remote_path.h"
#include "publish/scratch_dir.h"

namespace mosaicor {
namespace {

// rclone's statuses for a directory and for a file that do not exist.
bool is_not_found(const RcloneResult& result) {
  // Status 3 or 4 counts as absent only when no signal arrived, since an interrupted run's status
  // says nothing about the file.
  return (result.status == kRcloneNotFound || result.status == 4) && !Rclone::interrupted();
}

// Seconds since the epoch of an RFC 3339 time as lsjson writes it
// ("2026-03-01T08:05:09.123456789Z" or with "+01:00"); nothing when it is
// not one.
std::optional<int64_t> parse_time(std::string_view text) {
  // sscanf fills year, month and day as written; they are shifted to tm's conventions (years since
  // 1900, months from 0) just before timegm.
  std::tm tm{};
  int offset_sign = 0, offset_hours = 0, offset_minutes = 0;
  char rest[64] = {};
  // The length bounds keep the text after the seconds within rest's 63 characters; all seven
  // fields must match. A time ending "T08:05:09.123Z" leaves ".123Z" in rest.
  if (text.size() < 20 || text.size() >= 60 ||
      std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, rest) != 7) {
    return std::nullopt;
  }
  std::string_view zone(rest);
  // Fractional seconds are skipped, so the result counts whole seconds.
  if (zone.starts_with('.')) {
    zone.remove_prefix(1);
    while (!zone.empty() && zone.front() >= '0' && zone.front() <= '9') zone.remove_prefix(1);
  }
  if (zone != "Z") {
    // Only "Z" or a six-character offset such as "+01:00" or "-05:30" is accepted.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(std::string(zone.substr(1)).c_str(), "%2d:%2d", &offset_hours,
                    &offset_minutes) != 2) {
      return std::nullopt;
    }
    offset_sign = zone[0] == '+' ? 1 : -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads tm as UTC, and an offset ahead of UTC is taken back off: "+01:00" subtracts 3600
  // seconds.
  return static_cast<int64_t>(timegm(&tm)) - offset_sign * (offset_hours * 3600 + offset_minutes * 60);
}

// The entries of lsjson's output, which puts one object on each line.
ClientResult<std::vector<ListedFile>> parse_listing(std::string_view text, const std::string& dir,
                                                    const std::string& where) {
  std::vector<ListedFile> files;
  while (!text.empty()) {
    // A last line with no newline is taken whole.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // lsjson puts "[" and "]" on lines of their own and ends entries with commas; those are
    // stripped so that each line parses alone.
    if (line.ends_with(',')) line.remove_suffix(1);
    if (line.empty() || line == "[" || line == "]") continue;
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    const auto path = entry.is_object() ? entry.find("Path") : entry.end();
    const auto size = entry.is_object() ? entry.find("Size") : entry.end();
    const auto time = entry.is_object() ? entry.find("ModTime") : entry.end();
    std::optional<int64_t> modified;
    if (time != entry.end() && time->is_string()) modified = parse_time(time->get<std::string>());
    // Each entry needs a string Path, an unsigned Size and a readable ModTime; one bad line fails
    // the whole listing, quoting at most 200 of its characters.
    if (path == entry.end() || !path->is_string() || size == entry.end() ||
        !size->is_number_unsigned() || !modified) {
      return std::unexpected(ClientError::unreadable(
          where, fmt::format("rclone lsjson wrote an unexpected line: {}",
                             std::string(line.substr(0, 200))),
          false));
    }
    // lsjson's paths are relative to the listed directory, so dir (empty or ending in '/') is
    // prefixed to make them relative to the remote's root.
    files.push_back({dir + path->get<std::string>(), size->get<uint64_t>(), *modified});
  }
  return files;
}

ClientError rclone_error(const std::string& where, const std::string& command,
                         const RcloneResult& result) {
  return ClientError::unreadable(where, describe_failure(command, result), false);
}

// The arguments that say how rclone compares, links and labels what it
// writes.
std::vector<std::string> copy_flags(const CopyOptions& options) {
  // kKeep adds --links, kFollow --copy-links, kSameSize --size-only and kNever --ignore-times;
  // other values add nothing and leave rclone's default. A cache class sets the upload header,
  // immutable or mutable.
  std::vector<std::string> flags;
  if (options.symlinks == SymlinkMode::kKeep) flags.emplace_back("--links");
  if (options.symlinks == SymlinkMode::kFollow) flags.emplace_back("--copy-links");
  if (options.skip == SkipWhen::kSameSize) flags.emplace_back("--size-only");
  if (options.skip == SkipWhen::kNever) flags.emplace_back("--ignore-times");
  if (options.cache) {
    flags.insert(flags.end(), {"--header-upload", *options.cache == CacheClass::kImmutable
                                                      ? kImmutableHeader
                                                      : kMutableHeader});
  }
  return flags;
}

// The flags of a copy within the remote. rclone 1.60 copies an object
// within a bucket server-side with the metadata it had (S3's
// MetadataDirective COPY), whatever --header-upload or --metadata-set say,
// so a shard copied to a convention path would stay cached for a year: a
// copy that sets a cache class passes the bytes through rclone instead,
// which uploads them with the header.
std::vector<std::string> in_remote_copy_flags(const CopyOptions& options) {
  std::vector<std::string> flags = copy_flags(options);
  // Turns off the backend's server-side Copy feature for this run.
  if (options.cache) flags.insert(flags.end(), {"--disable", "Copy"});
  return flags;
}

// The directory of `relative` ("" or ending in '/') and the name in it.
std::pair<std::string, std::string> split_path(std::string_view relative) {
  // "a/b/c" gives {"a/b/", "c"}, "c" gives {"", "c"}, and "a/" gives {"a/", ""}.
  const size_t slash = relative.rfind('/');
  const size_t name = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(relative.substr(0, name)), std::string(relative.substr(name))};
}

// The paths of `files` one a line, as --files-from-raw reads them; rclone
// names a symbolic link it keeps "{name}.rclonelink".
std::string file_list(std::span<const std::string> files, const CopyOptions& options) {
  // Other symlink modes list the files by their own names.
  const std::string_view suffix = options.symlinks == SymlinkMode::kKeep ? kRcloneLinkSuffix : "";
  std::string list;
  for (const std::string& file : files) list += fmt::format("{}{}\n", file, suffix);
  return list;
}

}  // namespace

std::string RcloneStore::locate(std::string_view relative) const {
  return remote_join(remote_, relative);
}

ClientResult<std::vector<ListedFile>> RcloneStore::stat_in(const std::string& dir,
                                                         std::span<const std::string> names) {
  // The directory is listed, filtered to the names: asking for a file
  // itself makes rclone's local backend open it, and a FIFO would hang it.
  std::string input;
  // Lists only the names given, all in dir, in one lsjson run.
  for (const std::string& name : names) input += name + "\n";
  const RcloneResult result =
      rclone_.run({.args = {"lsjson", "--files-only", "--files-from-raw", "-"},
                   .paths = {locate(dir)},
                   .input = std::move(input),
                   .capture_output = true,
                   .max_output = kListingMaxBytes});
  // The error names the file itself when only one name was asked for.
  const std::string where = names.size() == 1 ? locate(dir + names[0]) : locate(dir);
  // An absent directory gives an empty list, and a name rclone passed over fails the call before
  // the status is looked at.
  if (is_not_found(result)) return std::vector<ListedFile>();
  for (const std::string& name : names) {
    if (std::ranges::find(result.passed_over, name) != result.passed_over.end()) {
      return std::unexpected(ClientError::unreadable(locate(dir + name), "is not a regular file", false));
    }
  }
  // A listing cut off at kListingMaxBytes would be incomplete, so it fails rather than being
  // parsed.
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(where, "lsjson", result));
  }
  return parse_listing(result.output, dir, where);
}

ClientResult<std::optional<ListedFile>> RcloneStore::stat(std::string_view relative) {
  const auto [dir, name] = split_path(relative);
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<ListedFile> listed,
                            stat_in(dir, std::span<const std::string>(&name, 1)));
  // A name missing from the listing gives nullopt, not an error.
  for (ListedFile& file : listed) {
    if (file.path == relative) return std::move(file);
  }
  return std::nullopt;
}

// Copies the directory, recursively, into a scratch directory when its listed sizes total no more
// than max_bytes. Any failure (listing, size, scratch or copy) leaves no copy, and fetches then
// read the remote. sizes keeps each file's full path so fetch_from_copy can check what it reads.
void RcloneStore::read_from_copy(const std::string& dir_path, uint64_t max_bytes) {
  // An earlier copy is dropped first, so a failed attempt never leaves an outdated one in place.
  copy_.reset();
  std::string dir = dir_path;
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  // A remote on a local path lists its links too; those are read as before.
  auto listed = listing(dir, true);
  if (!listed) return;
  std::vector<std::string> files;
  std::map<std::string, uint64_t, std::less<>> sizes;
  uint64_t total = 0;
  for (const ListedFile& file : *listed) {
    if (file.path.ends_with(kRcloneLinkSuffix)) continue;
    total += file.size;
    // With max_bytes 100, files of 60 and 50 bytes give up at the second.
    if (total > max_bytes) return;
    files.push_back(file.path.substr(dir.size()));
    sizes.emplace(file.path, file.size);
  }
  auto scratch = ScratchDir::make();
  // An empty directory leaves no copy either.
  if (!scratch || files.empty()) return;
  // No more than listed is copied: a file may have grown since.
  const RcloneResult result = rclone_.run(
      {.args = {"copy", "--files-from-raw", "-", "--no-traverse",
                fmt::format("--max-transfer={}B", std::max<uint64_t>(total, 1))},
       .paths = {locate(dir), scratch->dir()},
       .input = file_list(files, {})});
  // A failed or interrupted copy leaves copy_ empty.
  if (result.status != 0 || Rclone::interrupted()) return;
  // The directory keeps its trailing '/', which fetch_from_copy strips from each path to find the
  // scratch file.
  copy_ = DirectoryCopy{std::move(dir), std::move(*scratch), std::move(sizes)};
}

// nullopt means the copy cannot serve the path: there is no copy, the path was not listed, or the
// scratch file's size no longer matches, and the caller then reads the remote. A listed size over
// max_bytes is a definite too-large error, returned without reading.
std::optional<ClientResult<FetchedFile>> RcloneStore::fetch_from_copy(std::string_view relative,
                                                                     uint64_t max_bytes) const {
  if (!copy_) return std::nullopt;
  const auto found = copy_->sizes.find(relative);
  if (found == copy_->sizes.end()) return std::nullopt;
  if (found->second > max_bytes) {
    return std::unexpected(ClientError::too_large(locate(relative), max_bytes));
  }
  auto bytes = read_whole_file(copy_->scratch.dir() + "/" +
                               std::string(relative.substr(copy_->dir.size())));
  // As listed, or read from the remote after all.
  if (!bytes || bytes->size() != found->second) return std::nullopt;
  return FetchedFile{std::move(*bytes), std::nullopt};
}

void RcloneStore::forget_copy(std::string_view path) {
  // Compared as strings: the copy is dropped when path lies under its directory, or when its
  // directory lies under path, as in a purge of a parent; the copy of "shards/" is dropped by
  // "shards/x" and by "".
  if (copy_ && (path.starts_with(copy_->dir) || copy_->dir.starts_with(path))) copy_.reset();
}

// The copy's hits are handed to done first, then the rest go to the remote with their indices
// mapped back, so each path is reported under its original index, though not in index order.
void RcloneStore::fetch_each(std::span<const std::string> paths, const FetchDone& done,
                             uint64_t max_bytes) {
  if (copy_) {
    std::vector<std::string> rest;
    std::vector<size_t> rest_indices;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (auto copied = fetch_from_copy(paths[i], max_bytes)) {
        done(i, std::move(*copied));
      } else {
        rest.push_back(paths[i]);
        rest_indices.push_back(i);
      }
    }
    // When the copy served nothing, the original span and callback are passed on unchanged.
    if (rest.size() == paths.size()) return fetch_each_from_remote(paths, done, max_bytes);
    return fetch_each_from_remote(
        rest, [&](size_t i, ClientResult<FetchedFile> file) { done(rest_indices[i], std::move(file)); },
        max_bytes);
  }
  fetch_each_from_remote(paths, done, max_bytes);
}

void RcloneStore::fetch_each_from_remote(std::span<const std::string> paths, const FetchDone& done,
                                         uint64_t max_bytes) {
  // Zero or one path goes through the base transport's fetch_each.
  if (paths.size() < 2) return Transport::fetch_each(paths, done, max_bytes);
  // Each path's outcome, once known.
  std::vector<std::optional<ClientResult<FetchedFile>>> results(paths.size());
  // Paths are grouped by directory so that each directory is listed once, filtered to its names.
  std::map<std::string, std::vector<size_t>> by_dir;
  for (size_t i = 0; i < paths.size(); ++i) by_dir[split_path(paths[i]).first].push_back(i);
  std::map<std::string, uint64_t, std::less<>> sizes;
  for (const auto& [dir, indices] : by_dir) {
    std::vector<std::string> names;
    for (const size_t i : indices) names.push_back(split_path(paths[i]).second);
    auto listed = stat_in(dir, names);
    for (const size_t i : indices) {
      // A failed listing settles every path of that directory with its error.
      if (!listed) results[i] = std::unexpected(listed.error());
    }
    if (!listed) continue;
    for (const ListedFile& file : *listed) sizes.emplace(file.path, file.size);
  }
  std::vector<std::string> to_copy;
  std::vector<size_t> copied;
  uint64_t listed_bytes = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (results[i]) continue;
    const auto found = sizes.find(paths[i]);
    // Absent files fail as not found and files listed over the cap as too large; the rest are
    // copied together in one run, and their listed bytes are summed for --max-transfer.
    if (found == sizes.end()) {
      results[i] = std::unexpected(ClientError::unreadable(locate(paths[i]), "not found", true));
    } else if (found->second > max_bytes) {
      results[i] = std::unexpected(ClientError::too_large(locate(paths[i]), max_bytes));
    } else {
      to_copy.push_back(paths[i]);
      copied.push_back(i);
      listed_bytes += found->second;
    }
  }
  if (!to_copy.empty()) {
    const auto settle_all = [&](const ClientError& error) {
      for (const size_t i : copied) results[i] = std::unexpected(error);
    };
    auto scratch = ScratchDir::make();
    // No more than listed is copied: a file may have grown since.
    std::vector<std::string> args = {"copy", "--files-from-raw", "-", "--no-traverse",
                                     fmt::format("--max-transfer={}B", std::max<uint64_t>(listed_bytes, 1))};
    const RcloneResult result =
        scratch ? rclone_.run({.args = std::move(args),
                               .paths = {remote_, scratch->dir()},
                               .input = file_list(to_copy, {})})
                : RcloneResult{};
    // A missing scratch directory or a failed run settles every path being copied with the same
    // error.
    if (!scratch) {
      settle_all(ClientError::unreadable(locate(""), scratch.error().message(), false));
    } else if (result.status != 0 || Rclone::interrupted()) {
      settle_all(rclone_error(locate(""), "copy", result));
    } else {
      for (const size_t i : copied) {
        const std::string where = locate(paths[i]);
        // The copy ran from the remote's root, so each scratch file sits at its remote path. A
        // file that cannot be read counts as changed, and the size is checked again against the
        // cap.
        auto bytes = read_whole_file(scratch->dir() + "/" + paths[i]);
        if (!bytes) {
          results[i] = std::unexpected(ClientError::unreadable(where, "changed while it was read", false));
        } else if (bytes->size() > max_bytes) {
          results[i] = std::unexpected(ClientError::too_large(where, max_bytes));
        } else {
          results[i] = FetchedFile{std::move(*bytes), std::nullopt};
        }
      }
    }
  }
  // By now each index holds a result: a listing error, a verdict from the sizes, or the copy's
  // outcome.
  for (size_t i = 0; i < paths.size(); ++i) done(i, std::move(*results[i]));
}

ClientResult<FetchedFile> RcloneStore::fetch(std::string_view relative, uint64_t max_bytes) {
  if (auto copied = fetch_from_copy(relative, max_bytes)) return std::move(*copied);
  const std::string where = locate(relative);
  // Stat first, so that a missing file or one over the cap fails without a transfer.
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<ListedFile> listed, stat(relative));
  if (!listed) return std::unexpected(ClientError::unreadable(where, "not found", true));
  if (listed->size > max_bytes) return std::unexpected(ClientError::too_large(where, max_bytes));
  FetchedFile file;
  // The cap holds while reading too: the file may have grown since.
  RcloneResult result = rclone_.run(
      {.args = {"cat"}, .paths = {where}, .capture_output = true, .max_output = max_bytes});
  // Overflow is checked before the status, because passing the cap stops rclone and leaves a
  // nonzero status.
  if (result.output_overflowed) return std::unexpected(ClientError::too_large(where, max_bytes));
  if (is_not_found(result)) return std::unexpected(ClientError::unreadable(where, "not found", true));
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(rclone_error(where, "cat", result));
  }
  file.bytes = std::move(result.output);
  return file;
}

// Every file under the directory, at any depth.
ClientResult<std::vector<ListedFile>> RcloneStore::list_files(std::string_view relative) {
  return listing(relative, true);
}

// Only the files directly in the directory.
ClientResult<std::vector<ListedFile>> RcloneStore::list_directory(std::string_view dir) {
  return listing(dir, false);
}

// dir is normalised to end in '/' so that the listed paths join onto it. With list_links_ set,
// --links makes rclone list symbolic links under their ".rclonelink" names, and an absent
// directory lists as empty.
ClientResult<std::vector<ListedFile>> RcloneStore::listing(std::string_view relative,
                                                            bool recursive) {
  std::string dir(relative);
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  std::vector<std::string> args = {"lsjson", "--files-only"};
  if (recursive) args.emplace_back("-R");
  if (list_links_) args.push_back("--links");
  const RcloneResult result = rclone_.run({.args = std::move(args),
                                           .paths = {locate(dir)},
                                           .capture_output = true,
                                           .max_output = kListingMaxBytes});
  if (is_not_found(result)) return std::vector<ListedFile>();
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(locate(dir), "lsjson", result));
  }
  return parse_listing(result.output, dir, locate(dir));
}

ClientResult<std::vector<ListedFile>> RcloneStore::list_these(
    std::span<const std::string> paths) {
  std::string list;
  for (const std::string& path : paths) list += path + "\n";
  // Lists the given root-relative paths in one run; --no-traverse has rclone look each one up
  // instead of walking the remote. Unlike the other listings, a not-found status here is an error.
  const RcloneResult result = rclone_.run(
      {.args = {"lsjson", "-R", "--files-only", "--files-from-raw", "-", "--no-traverse"},
       .paths = {locate("")},
       .input = std::move(list),
       .capture_output = true,
       .max_output = kListingMaxBytes});
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(locate(""), "lsjson", result));
  }
  return parse_listing(result.output, "", locate(""));
}

bool RcloneStore::interrupted() const { return Rclone::interrupted(); }

std::string RcloneStore::directory(const std::string& dir) const {
  // An empty dir means the remote's root, given as remote_ itself.
  return dir.empty() ? remote_ : locate(dir);
}

ToolResult<void> RcloneStore::run_write(const std::string& command, const RcloneCall& call,
                                        std::string_view context) const {
  const RcloneResult result = rclone_.run(call);
  // Any nonzero status or an interrupt becomes a validation error whose message starts with
  // context.
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(
        ToolError::validation(fmt::format("{}{}", context, describe_failure(command, result))));
  }
  return {};
}

ToolResult<void> RcloneStore::copy_from(const std::string& source,
                                        std::span<const std::string> files,
                                        const std::string& destination,
                                        std::vector<std::string> flags,
                                        const CopyOptions& options) {
  // Nothing to send means no rclone run at all.
  if (files.empty()) return {};
  // The files go through --files-from-raw on standard input with --no-traverse, so rclone looks at
  // those paths only; on_bytes reports progress.
  std::vector<std::string> args = {"copy", "--files-from-raw", "-", "--no-traverse"};
  std::ranges::move(flags, std::back_inserter(args));
  return run_write("copy", {.args = std::move(args),
                            .paths = {source, destination},
                            .input = file_list(files, options),
                            .on_bytes = options.on_bytes});
}

ToolResult<void> RcloneStore::upload(const std::string& local_dir,
                                     std::span<const std::string> files, const std::string& dir,
                                     const CopyOptions& options) {
  // A prefetched copy holding any destination is dropped before the write, so later fetches read
  // the new bytes.
  for (const std::string& file : files) forget_copy(dir + file);
  return copy_from(local_dir, files, directory(dir), copy_flags(options), options);
}

ToolResult<void> RcloneStore::copy(const std::string& from_dir, std::span<const std::string> files,
                                   const std::string& to_dir, const CopyOptions& options) {
  for (const std::string& file : files) forget_copy(to_dir + file);
  return copy_from(directory(from_dir), files, directory(to_dir), in_remote_copy_flags(options),
                   options);
}

ToolResult<void> RcloneStore::copy_file(const std::string& from, const std::string& to,
                                        const CopyOptions& options) {
  forget_copy(to);
  std::vector<std::string> args = {"copyto"};
  std::ranges::move(in_remote_copy_flags(options), std::back_inserter(args));
  // Only the cache, symlink and skip flags from options reach copyto; on_bytes is not passed.
  return run_write("copyto", {.args = std::move(args), .paths = {locate(from), locate(to)}});
}

RcloneStore::Replacement RcloneStore::replacement() {
  // Probed once per store and then cached.
  if (replacement_) return *replacement_;
  const RcloneResult result = rclone_.run({.args = {"backend", "features"},
                                           .paths = {remote_},
                                           .capture_output = true,
                                           .max_output = uint64_t{1} << 20});
  const nlohmann::json doc = result.status == 0 && !result.output_overflowed
                                 ? nlohmann::json::parse(result.output, nullptr, false)
                                 : nlohmann::json();
  const auto feature = [&doc](const char* name) {
    const auto features = doc.is_object() ? doc.find("Features") : doc.end();
    if (features == doc.end() || !features->is_object()) return false;
    const auto found = features->find(name);
    return found != features->end() && found->is_boolean() && found->get<bool>();
  };
  // Unknown: moved into place, which never leaves a partial file.
  replacement_ = feature("BucketBased") ? Replacement::kPut
                 : feature("IsLocal")   ? Replacement::kRename
                                        : Replacement::kMove;
  return *replacement_;
}

ToolResult<void> RcloneStore::download(const std::string& dir, std::span<const std::string> files,
                                       const std::string& local_dir, const CopyOptions& options) {
  // Only the skip rule applies to a download; no cache header or symlink mode is passed.
  return copy_from(directory(dir), files, local_dir, copy_flags({.skip = options.skip}), options);
}

ToolResult<void> RcloneStore::move_into_place(const std::string& temporary,
                                              const std::string& path, Replacement how,
                                              const CopyOptions& options) {
  // kRename on a local path renames directly under the remote's root.
  if (how == Replacement::kRename && is_local_remote(remote_)) {
    // One rename(2) of our own: an rclone run just for it would cost a
    // process per file.
    const std::filesystem::path root(local_remote_path(remote_));
    if (::rename((root / temporary).c_str(), (root / path).c_str()) != 0) {
      return std::unexpected(
          ToolError::io("rename", (root / temporary).string(), IoError::from_errno(errno)));
    }
    return {};
  }
  // --ignore-times: a file of the same size and time is replaced too.
  // Without --no-check-dest, rclone deletes the old file before it moves the
  // new one; on a local file system the move is then one rename.
  std::vector<std::string> move = {"moveto", "--ignore-times"};
  if (how == Replacement::kRename) move.emplace_back("--no-check-dest");
  std::ranges::move(copy_flags({.cache = options.cache}), std::back_inserter(move));
  return run_write("moveto", {.args = std::move(move), .paths = {locate(temporary), locate(path)}});
}

void RcloneStore::remove_temporaries(std::span<const std::string> temporaries) {
  // Whatever this leaves (a kill comes first) prune finds by its name.
  if (is_local_remote(remote_)) {
    const std::filesystem::path root(local_remote_path(remote_));
    for (const std::string& temporary : temporaries) ::unlink((root / temporary).c_str());
    return;
  }
  rclone_.run({.args = {"delete", "--files-from-raw", "-"},
               .paths = {remote_},
               .input = file_list(temporaries, {})});
}

ToolResult<void> RcloneStore::write(const std::string& path, const std::string& bytes,
                                    const CopyOptions& options) {
  // With kPut the bytes go straight to path; otherwise they go to temporary_path(path), are moved
  // into place, and the temporary is removed if either step fails.
  forget_copy(path);
  std::vector<std::string> rcat = {"rcat"};
  std::ranges::move(copy_flags({.cache = options.cache}), std::back_inserter(rcat));
  const Replacement how = replacement();
  if (how == Replacement::kPut) {
    return run_write("rcat", {.args = std::move(rcat), .paths = {locate(path)}, .input = bytes});
  }
  const std::string temporary = temporary_path(path);
  ToolResult<void> written =
      run_write("rcat", {.args = std::move(rcat), .paths = {locate(temporary)}, .input = bytes});
  if (written) written = move_into_place(temporary, path, how, options);
  if (!written) remove_temporaries(std::span<const std::string>(&temporary, 1));
  return written;
}

ToolResult<void> RcloneStore::write_all(std::span<const FileBytes> files,
                                        const CopyOptions& options) {
  // Fewer than two files go through the base class's write_all.
  if (files.size() < 2) return RemoteStore::write_all(files, options);
  for (const FileBytes& file : files) forget_copy(file.path);
  // Staged in a scratch directory and sent in one run: under their own
  // names where each object is put whole, else beside them, then moved.
  const Replacement how = replacement();
  // The scratch directory lives until the upload and moves are done; staged files mirror their
  // remote names, or their temporaries, so one upload from its root places each one.
  MOSAICOR_ASSIGN_OR_RETURN(const ScratchDir staged, ScratchDir::make());
  std::vector<std::string> sent;
  for (const FileBytes& file : files) {
    sent.push_back(how == Replacement::kPut ? file.path : temporary_path(file.path));
    const std::filesystem::path local = std::filesystem::path(staged.dir()) / sent.back();
    std::error_code error;
    std::filesystem::create_directories(local.parent_path(), error);
    if (error) {
      return std::unexpected(
          ToolError::io("create directory", local.parent_path().string(), IoError::from_errno(error.value())));
    }
    MOSAICOR_ASSIGN_OR_RETURN(const UniqueFd fd, create_truncate(local.string()),
                              [&](const IoError& e) { return ToolError::io("create", local.string(), e); });
    MOSAICOR_RETURN_IF_ERROR(mosaicor::write_all(fd.get(), as_bytes(file.bytes)),
                             [&](const IoError& e) { return ToolError::io("write", local.string(), e); });
  }
  // Sent from the root with SkipWhen::kNever, so each staged file is written even where one of the
  // same size and time exists.
  ToolResult<void> written = upload(staged.dir(), sent, "", {.cache = options.cache, .skip = SkipWhen::kNever});
  // Moves stop at the first failure; the cleanup then covers every temporary, including those
  // already moved, which are no longer there to remove.
  for (size_t i = 0; written && how != Replacement::kPut && i < files.size(); ++i) {
    written = move_into_place(sent[i], files[i].path, how, options);
  }
  if (!written && how != Replacement::kPut) remove_temporaries(sent);
  return written;
}

ToolResult<void> RcloneStore::remove(std::span<const std::string> paths) {
  // Paths ending in the link suffix lose it and are unlinked under the local root; the rest go to
  // one delete run, so "x/a.rclonelink" becomes "x/a".
  for (const std::string& path : paths) forget_copy(path);
  std::string list;
  std::vector<std::string> symlinks;
  for (const std::string& path : paths) {
    if (path.ends_with(kRcloneLinkSuffix)) {
      symlinks.push_back(path.substr(0, path.size() - std::string_view(kRcloneLinkSuffix).size()));
    } else {
      list += path + "\n";
    }
  }
  if (!list.empty()) {
    MOSAICOR_RETURN_IF_ERROR(run_write(
        "delete", {.args = {"delete", "--files-from-raw", "-"}, .paths = {remote_}, .input = list},
        "delete: "));
  }
  // rclone cannot delete chosen symbolic links (its filters pass over
  // them); they are listed only where the remote is a local directory, and
  // removed there.
  const std::string root = local_remote_path(remote_);
  for (const std::string& link : symlinks) {
    const std::filesystem::path path = std::filesystem::path(root) / link;
    std::error_code error;
    // A path that is not a symbolic link, or is already gone, is skipped without error.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) continue;
    if (::unlink(path.c_str()) != 0) {
      return std::unexpected(ToolError::io("delete", path.string(), IoError::from_errno(errno)));
    }
  }
  return {};
}

ToolResult<void> RcloneStore::remove_dir(const std::string& dir) {
  forget_copy(dir);
  std::string folder = locate(dir);
  // purge removes the directory and everything in it; the trailing '/' is dropped from the path it
  // is given.
  if (folder.ends_with('/')) folder.pop_back();
  return run_write("purge", {.args = {"purge"}, .paths = {folder}},
                   fmt::format("purge {}: ", quoted_form(folder)));
}

}  // namespace mosaicor
