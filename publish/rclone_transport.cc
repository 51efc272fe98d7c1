/*
 * Reads a remote tree through rclone: each lookup, fetch and listing runs rclone's lsjson or cat
 * on a path that locate builds from the remote, and parse_listing turns lsjson's output into
 * ListedFile entries whose paths are relative to the remote. fetch depends on stat, which lists
 * the parent directory filtered to one name, so a missing or oversized file is known before cat
 * reads any byte. Each run caps its output; an overflow, a nonzero status or an interruption
 * becomes an unreadable error, while not-found gives nothing in stat and an empty listing in
 * list_files.
 */
#include "publish/rclone_transport.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/expected_macros.h"
#include "publish/remote_path.h"

namespace mosaicor {
namespace {

// rclone's statuses for a directory and for a file that do not exist.
bool is_not_found(const RcloneResult& result) {
  // During an interruption a missing file is never concluded; the callers then report the run as
  // failed.
  return (result.status == kRcloneNotFound || result.status == 4) && !Rclone::interrupted();
}

// Seconds since the epoch of an RFC 3339 time as lsjson writes it
// ("2026-03-01T08:05:09.123456789Z" or with "+01:00"); nothing when it is
// not one.
std::optional<int64_t> parse_time(std::string_view text) {
  // Zeroing tm keeps unset fields such as tm_isdst from changing what timegm returns; rest takes
  // the fraction and zone, 63 characters leaving room for the terminator.
  std::tm tm{};
  int offset_sign = 0, offset_hours = 0, offset_minutes = 0;
  char rest[64] = {};
  // The shortest accepted form, seconds followed by "Z", is 20 characters.
  if (text.size() < 20 || text.size() >= 60 ||
      std::sscanf(std::string(text).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%63s", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, rest) != 7) {
    return std::nullopt;
  }
  std::string_view zone(rest);
  // Fractional seconds are dropped, so ".123456789Z" leaves just "Z".
  if (zone.starts_with('.')) {
    zone.remove_prefix(1);
    while (!zone.empty() && zone.front() >= '0' && zone.front() <= '9') zone.remove_prefix(1);
  }
  if (zone != "Z") {
    // An offset must be exactly a sign, two digits, a colon and two digits.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(std::string(zone.substr(1)).c_str(), "%2d:%2d", &offset_hours,
                    &offset_minutes) != 2) {
      return std::nullopt;
    }
    offset_sign = zone[0] == '+' ? 1 : -1;
  }
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, so the offset is taken back out: 09:05:09+01:00 becomes
  // 08:05:09 UTC after subtracting 3600 seconds, and -02:30 adds 9000.
  return static_cast<int64_t>(timegm(&tm)) - offset_sign * (offset_hours * 3600 + offset_minutes * 60);
}

// The entries of lsjson's output, which puts one object on each line.
ClientResult<std::vector<ListedFile>> parse_listing(std::string_view text, const std::string& dir,
                                                    const std::string& where) {
  std::vector<ListedFile> files;
  while (!text.empty()) {
    // A last line with no newline ends at the end of the text.
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // lsjson brackets its array on lines of their own and ends each object but the last with a
    // comma.
    if (line.ends_with(',')) line.remove_suffix(1);
    if (line.empty() || line == "[" || line == "]") continue;
    // Parsing does not throw; invalid JSON yields a value that is not an object, which then fails
    // the check below.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    const auto path = entry.is_object() ? entry.find("Path") : entry.end();
    const auto size = entry.is_object() ? entry.find("Size") : entry.end();
    const auto time = entry.is_object() ? entry.find("ModTime") : entry.end();
    std::optional<int64_t> modified;
    if (time != entry.end() && time->is_string()) modified = parse_time(time->get<std::string>());
    // One bad entry, a negative size included, fails the whole listing instead of being skipped.
    if (path == entry.end() || !path->is_string() || size == entry.end() ||
        !size->is_number_unsigned() || !modified) {
      return std::unexpected(ClientError::unreadable(
          where, fmt::format("rclone lsjson wrote an unexpected line: {}",
                             std::string(line.substr(0, 200))),
          false));
    }
    // Paths come relative to the listed directory, so dir "a/" and Path "b/c.txt" give
    // "a/b/c.txt".
    files.push_back({dir + path->get<std::string>(), size->get<uint64_t>(), *modified});
  }
  return files;
}

ClientError rclone_error(const std::string& where, const std::string& command,
                         const RcloneResult& result) {
  return ClientError::unreadable(where, describe_failure(command, result), false);
}

}  // namespace

std::string RcloneTransport::locate(std::string_view relative) const {
  return remote_join(remote_, relative);
}

ClientResult<std::optional<ListedFile>> RcloneTransport::stat(std::string_view relative) {
  // "a/b.txt" splits into dir "a/" and name "b.txt"; "b.txt" into "" and "b.txt".
  const size_t slash = relative.rfind('/');
  const std::string dir(slash == std::string_view::npos ? "" : relative.substr(0, slash + 1));
  const std::string name(relative.substr(dir.size()));
  // The directory is listed, filtered to the one name: asking for the file
  // itself makes rclone's local backend open it, and a FIFO would hang it.
  std::string output;
  const RcloneResult result =
      rclone_.run({.args = {"lsjson", "--files-only", "--files-from-raw", "-"},
                   .paths = {locate(dir)},
                   .input = name + "\n",
                   .capture_output = true,
                   .max_output = kListingMaxBytes});
  const std::string where = locate(relative);
  if (is_not_found(result)) return std::nullopt;
  // A name rclone passed over exists but was refused as not a regular file.
  if (std::ranges::find(result.passed_over, name) != result.passed_over.end()) {
    return std::unexpected(ClientError::unreadable(where, "is not a regular file", false));
  }
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(where, "lsjson", result));
  }
  MOSAICOR_ASSIGN_OR_RETURN(std::vector<ListedFile> listed, parse_listing(result.output, dir, where));
  // The filtered listing may hold no entry when the directory exists but the name does not.
  for (ListedFile& file : listed) {
    if (file.path == relative) return std::move(file);
  }
  return std::nullopt;
}

ClientResult<FetchedFile> RcloneTransport::fetch(std::string_view relative, uint64_t max_bytes) {
  const std::string where = locate(relative);
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<ListedFile> listed, stat(relative));
  if (!listed) return std::unexpected(ClientError::unreadable(where, "not found", true));
  // A file exactly max_bytes long is still read.
  if (listed->size > max_bytes) return std::unexpected(ClientError::too_large(where, max_bytes));
  FetchedFile file;
  // The cap holds while reading too: the file may have grown since.
  RcloneResult result = rclone_.run(
      {.args = {"cat"}, .paths = {where}, .capture_output = true, .max_output = max_bytes});
  // Checked first, so a file that grew past the cap reports as too large.
  if (result.output_overflowed) return std::unexpected(ClientError::too_large(where, max_bytes));
  if (is_not_found(result)) return std::unexpected(ClientError::unreadable(where, "not found", true));
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(rclone_error(where, "cat", result));
  }
  file.bytes = std::move(result.output);
  return file;
}

ClientResult<std::vector<ListedFile>> RcloneTransport::list_files(std::string_view relative) {
  std::string dir(relative);
  // The trailing slash lets parse_listing join paths: "a" becomes "a/"; "" stays the remote's
  // root.
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  std::vector<std::string> args = {"lsjson", "-R", "--files-only"};
  if (list_links_) args.push_back("--links");
  const RcloneResult result = rclone_.run({.args = std::move(args),
                                           .paths = {locate(dir)},
                                           .capture_output = true,
                                           .max_output = kListingMaxBytes});
  // A directory that does not exist lists as empty.
  if (is_not_found(result)) return std::vector<ListedFile>();
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(locate(dir), "lsjson", result));
  }
  return parse_listing(result.output, dir, locate(dir));
}

ClientResult<std::vector<ListedFile>> RcloneTransport::list_these(
    std::span<const std::string> paths) {
  // --files-from-raw reads one path per line from standard input.
  std::string list;
  for (const std::string& path : paths) list += path + "\n";
  const RcloneResult result = rclone_.run(
      {.args = {"lsjson", "-R", "--files-only", "--files-from-raw", "-", "--no-traverse"},
       .paths = {locate("")},
       .input = std::move(list),
       .capture_output = true,
       .max_output = kListingMaxBytes});
  // Unlike list_files, a not-found status here is an error.
  if (result.status != 0 || Rclone::interrupted() || result.output_overflowed) {
    return std::unexpected(rclone_error(locate(""), "lsjson", result));
  }
  // The paths are already relative to the remote, so no prefix is added.
  return parse_listing(result.output, "", locate(""));
}

}  // namespace mosaicor
