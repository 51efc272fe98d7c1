/*
 * Keeps one stamps file per output directory in a cache directory and prunes that directory. An
 * entry's name is "stamps-" plus the first 32 hex digits of the SHA-256 of a header line giving
 * the output's device, inode and path. The entry starts with that same line, which load() checks
 * and strips. save() writes the header and stamps to a temporary named after the process, renames
 * it into place, and then trims. Trimming removes temporaries of dead processes and entries whose
 * output no longer has the recorded device and inode. Of the rest, it keeps the kCacheEntries most
 * recently modified.
 */
#include "bake/stamps_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/bytes.h"
#include "common/dir_ops.h"
#include "common/expected_macros.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/digest.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntryPrefix = "stamps-";
constexpr std::string_view kTemporaryPrefix = ".tmp-";

// The device, inode and path an entry's first line names.
struct EntryOwner {
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string path;
};

// The path comes last so it may hold spaces; owner_of() takes everything after the second space up
// to the newline, e.g. "2049 131 /srv/out\n" gives device 2049, inode 131 and path "/srv/out".
std::string header_of(uint64_t device, uint64_t inode, std::string_view path) {
  return fmt::format("{} {} {}\n", device, inode, path);
}

// At most PATH_MAX + 64 bytes are read, room for two decimal numbers, two spaces and a path; a
// header with no newline within them counts as unreadable. O_NONBLOCK keeps the open from waiting
// on a FIFO that bears an entry name.
std::optional<EntryOwner> owner_of(int dir_fd, const char* name) {
  auto file = open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::nullopt;
  std::string head(PATH_MAX + 64, '\0');
  auto read = read_up_to_at(file->get(), std::span(reinterpret_cast<uint8_t*>(head.data()), head.size()), 0);
  if (!read) return std::nullopt;
  head.resize(*read);
  const size_t end = head.find('\n');
  if (end == std::string::npos) return std::nullopt;
  EntryOwner owner;
  const char* at = head.data();
  const char* const stop = head.data() + end;
  auto parsed = std::from_chars(at, stop, owner.device);
  // Each number must end at a single space before the newline; otherwise the entry has no owner
  // and trim() removes it.
  if (parsed.ec != std::errc() || parsed.ptr == stop || *parsed.ptr != ' ') return std::nullopt;
  parsed = std::from_chars(parsed.ptr + 1, stop, owner.inode);
  if (parsed.ec != std::errc() || parsed.ptr == stop || *parsed.ptr != ' ') return std::nullopt;
  owner.path.assign(parsed.ptr + 1, stop);
  return owner;
}

// Whether the temporary `name` ("<prefix><pid>-...") belongs to a process
// that no longer runs.
bool left_by_dead_process(std::string_view name) {
  // The caller has already checked the prefix. A pid that does not parse or is not positive counts
  // as dead, so such a temporary is removed. Signal 0 only tests whether the process exists, and
  // only ESRCH counts as gone; EPERM means it exists under another user and keeps the file.
  name.remove_prefix(kTemporaryPrefix.size());
  pid_t pid = 0;
  const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (parsed.ec != std::errc() || pid <= 0) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// MOSAICOR_CACHE_DIR set but empty turns the cache off instead of falling through. Empty
// XDG_CACHE_HOME or HOME values are skipped, and with none of the three there is no cache.
std::optional<std::string> cache_dir_from_environment() {
  if (const char* dir = std::getenv("MOSAICOR_CACHE_DIR")) {
    if (*dir == '\0') return std::nullopt;
    return std::string(dir);
  }
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return (fs::path(xdg) / "mosaicor").string();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return (fs::path(home) / ".cache" / "mosaicor").string();
  }
  return std::nullopt;
}

StampsCache::StampsCache(std::string dir, const std::string& output,
                         const struct stat& output_status)
    : dir_(std::move(dir)),
      header_(header_of(output_status.st_dev, output_status.st_ino, output)) {
  // Hashing the header gives a fixed-length name for any path. A directory recreated at the same
  // path has a new inode, so it gets a new entry.
  entry_name_ = fmt::format("{}{}", kEntryPrefix, sha256_hex(as_bytes(header_)).substr(0, 32));
}

std::string StampsCache::entry_path() const { return (fs::path(dir_) / entry_name_).string(); }

std::optional<std::vector<uint8_t>> StampsCache::load() const {
  if (!enabled()) return std::nullopt;
  const std::string path = entry_path();
  auto file = open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    // A missing entry or missing cache directory is the normal state before a first save and is
    // not reported.
    if (file.error().code != ENOENT && file.error().code != ENOTDIR) {
      spdlog::info("not using {}: {}", quoted_form(path), file.error().text);
    }
    return std::nullopt;
  }
  auto bytes = read_whole_file(file->get());
  if (!bytes) {
    spdlog::info("not using {}: {}", quoted_form(path), bytes.error().text);
    return std::nullopt;
  }
  // A digest's collision or a hand-made file: the first line must name this
  // very directory.
  if (!bytes->starts_with(header_)) {
    spdlog::info("not using {}: made for another output directory", quoted_form(path));
    return std::nullopt;
  }
  const std::span<const uint8_t> stamps = as_bytes(*bytes).subspan(header_.size());
  return std::vector<uint8_t>(stamps.begin(), stamps.end());
}

void StampsCache::save(std::span<const uint8_t> stamps) const {
  if (!enabled()) return;
  // The pid in the name lets trim() tell when the writer has died. O_EXCL makes a leftover from a
  // reused pid fail the write instead of being written through.
  const std::string temporary =
      fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(), entry_name_);
  auto written = [&]() -> std::expected<void, IoError> {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    MOSAICOR_ASSIGN_OR_RETURN(UniqueFd dir, open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY));
    MOSAICOR_ASSIGN_OR_RETURN(
        UniqueFd file,
        open_at(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    auto filled = write_all(file.get(), as_bytes(header_));
    if (filled) filled = write_all(file.get(), stamps);
    if (filled) filled = file.close();
    // The entry is replaced by renaming the complete file over it, so a reader sees the old entry
    // or the new one and never a half-written file.
    if (filled) filled = rename_at(dir.get(), temporary, dir.get(), entry_name_, 0);
    // Any failed step removes the temporary, and the error of the first failure is returned.
    if (!filled) ::unlinkat(dir.get(), temporary.c_str(), 0);
    return filled;
  }();
  if (!written) {
    spdlog::info("cannot write {}: {}; the next bake compares every file by reading it",
                 quoted_form(entry_path()), written.error().text);
    return;
  }
  // Trimming runs only after a successful write.
  trim();
}

void StampsCache::touch() const {
  // Null times set both timestamps to now, and the new modification time puts the entry first in
  // trim()'s order; failure is ignored.
  if (enabled()) (void)::utimensat(AT_FDCWD, entry_path().c_str(), nullptr, 0);
}

void StampsCache::trim() const {
  auto dir = open_at(AT_FDCWD, dir_.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return;
  struct Kept {
    std::string name;
    int64_t used_ns;
  };
  std::vector<Kept> kept;
  std::vector<std::string> gone;
  (void)for_each_entry(dir->get(), [&](const char* name, bool) -> std::expected<void, IoError> {
    const std::string_view entry = name;
    if (entry.starts_with(kTemporaryPrefix)) {
      if (left_by_dead_process(entry)) gone.emplace_back(entry);
      return {};
    }
    if (!entry.starts_with(kEntryPrefix)) return {};
    const std::optional<EntryOwner> owner = owner_of(dir->get(), name);
    struct stat output;
    struct stat own;
    // The entry is removed when its header is unreadable, its output path no longer stats, that
    // path now names another device or inode, or the entry itself cannot be statted.
    if (!owner || ::stat(owner->path.c_str(), &output) != 0 ||
        static_cast<uint64_t>(output.st_dev) != owner->device ||
        static_cast<uint64_t>(output.st_ino) != owner->inode ||
        ::fstatat(dir->get(), name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
      gone.emplace_back(entry);
      return {};
    }
    kept.push_back(Kept{std::string(entry),
                        int64_t{own.st_mtim.tv_sec} * 1'000'000'000 + own.st_mtim.tv_nsec});
    return {};
  });
  // The least recently used go first.
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return a.used_ns > b.used_ns; });
  // After the sort the newest entries come first, so everything past the first kCacheEntries is
  // removed; e.g. with 10 kept entries and a limit of 8, the two oldest go.
  for (size_t i = kCacheEntries; i < kept.size(); ++i) gone.push_back(kept[i].name);
  // Removal waits until the listing is done, so the directory is not changed while it is read;
  // unlink errors are ignored.
  for (const std::string& name : gone) (void)::unlinkat(dir->get(), name.c_str(), 0);
}

}  // namespace mosaicor
