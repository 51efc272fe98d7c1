#include "bake/output_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "common/bytes.h"

namespace mosaicor {
namespace {

// Every temporary of every run starts with this: a dot-file, so an origin
// never serves one, and one prefix for a later run to find.
constexpr std::string_view kTemporaryPrefix = ".mosaicor-tmp-";

// Existing files are compared in pieces of this size.
constexpr size_t kCompareChunk = 1 << 20;

// Changed links are switched in one by one, each a rename between the
// first switch and the manifest's (about 10 us each), only where that saves
// much: in a directory whose links change by at most one in this many, and
// up to kLinkSwitches per run, which bounds the window to tens of
// milliseconds. Elsewhere the directory is rebuilt aside and swapped whole:
// one rename in the window, but a new entry for each of its links.
constexpr size_t kLinkSwitchRatio = 64;
constexpr size_t kLinkSwitches = 4096;

std::expected<void, IoError> check(int rc) {
  if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<UniqueFd, IoError> open_at(int dir_fd, const char* name, int flags, mode_t mode = 0) {
  const int fd = retry_on_eintr([&] { return ::openat(dir_fd, name, flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> open_dir_at(int dir_fd, const char* name) {
  return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
}

std::expected<void, IoError> flush(int fd) {
  return check(retry_on_eintr([&] { return ::fsync(fd); }));
}

IoError unexpected_file_type() {
  IoError error = IoError::from_errno(EINVAL);
  error.text = "not a regular file, link or directory";
  return error;
}

// Calls `visit(name, is_dir)` for every entry of the directory `dir_fd`
// (without . and ..), stopping at the first failure.
template <typename Visit>
std::expected<void, IoError> for_each_entry(int dir_fd, Visit&& visit) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd listing, open_dir_at(dir_fd, "."));
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return std::unexpected(IoError::from_errno(errno));
  listing.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    MOSAICOR_RETURN_IF_ERROR(visit(entry->d_name, is_dir));
  }
  if (errno != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Removes `name` below `dir_fd`, with everything in it when it is a
// directory. Links are removed, never followed.
std::expected<void, IoError> remove_all_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
  {
    MOSAICOR_ASSIGN_OR_RETURN(UniqueFd dir, open_dir_at(dir_fd, name));
    MOSAICOR_RETURN_IF_ERROR(for_each_entry(dir.get(), [&](const char* child, bool) {
      return remove_all_at(dir.get(), child);
    }));
  }
  return check(::unlinkat(dir_fd, name, AT_REMOVEDIR));
}

// Whether the file open as `fd` holds exactly `bytes`; its length is known
// to match.
std::expected<bool, IoError> same_bytes(int fd, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> buffer(std::min(bytes.size(), kCompareChunk));
  for (size_t done = 0; done < bytes.size(); done += buffer.size()) {
    const std::span<uint8_t> piece(buffer.data(), std::min(buffer.size(), bytes.size() - done));
    auto read = read_exact_at_compat(fd, piece, done);
    if (!read && read.error().kind == IoError::Kind::kUnexpectedEof) return false;
    MOSAICOR_RETURN_IF_ERROR(read);
    if (std::memcmp(piece.data(), bytes.data() + done, piece.size()) != 0) return false;
  }
  return true;
}

// Gives the unnamed file `fd` the name `name` below `dir_fd`.
std::expected<void, IoError> link_unnamed(int fd, int dir_fd, const char* name) {
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return {};
  // Without the capability AT_EMPTY_PATH asks for, the fd's /proc entry
  // serves.
  if (errno != ENOENT && errno != EPERM) return std::unexpected(IoError::from_errno(errno));
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  return check(::linkat(AT_FDCWD, proc.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW));
}

std::expected<void, IoError> rename_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to, unsigned flags) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) == 0) return {};
  // A file system without the flag still renames; only an exchange needs it.
  if (errno == EINVAL && flags == RENAME_NOREPLACE) {
    return check(::renameat(from_dir, from.c_str(), to_dir, to.c_str()));
  }
  return std::unexpected(IoError::from_errno(errno));
}

// The status of `name` below `dir_fd`, not following a link; false when
// nothing stands there.
std::expected<bool, IoError> status_at(int dir_fd, const char* name, struct stat* st) {
  if (::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(IoError::from_errno(errno));
}

std::expected<struct stat, IoError> status_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

int64_t change_time_ns(const struct stat& st) {
  return int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The clock file systems take change times from.
int64_t coarse_now_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string OutputDir::child_path(std::string_view name) const { return join_path(path, name); }

void log_write_counts(std::string_view phase, const WriteCounts& counts) {
  spdlog::info("{}: {} written, {} unchanged", phase, counts.written, counts.unchanged);
}

ToolResult<OutputTree> OutputTree::open(const std::string& path) {
  auto failed = [&](const IoError& error) { return ToolError::io("create output dir", path, error); };
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(failed(IoError::from_errno(ec.value())));
  OutputTree tree;
  MOSAICOR_ASSIGN_OR_RETURN(tree.root_.fd, open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY), failed);
  tree.root_.path = path;
  // The kernel drops the lock when its holder dies, however it dies.
  if (::flock(tree.root_.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(ToolError::validation(
          fmt::format("output dir {} is in use by another bake", quoted_form(path))));
    }
    return std::unexpected(failed(IoError::from_errno(errno)));
  }
  MOSAICOR_RETURN_IF_ERROR(tree.remove_stale_temporaries());
  // A directory that cannot be written to fails now, not after the inputs
  // have been read.
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile probe, tree.create_temporary("probe"), failed);
  tree.remove_temporary(probe.name);
  tree.link_switches_left_ = kLinkSwitches;
  tree.load_stamps();
  return tree;
}

OutputTree::~OutputTree() {
  if (!root_.fd.valid()) return;
  for (const std::string& name : temporaries_) (void)remove_all_at(root_.fd.get(), name.c_str());
}

ToolResult<void> OutputTree::remove_stale_temporaries() {
  std::vector<std::string> stale;
  auto listed = for_each_entry(root_.fd.get(), [&](const char* name, bool) {
    if (std::string_view(name).starts_with(kTemporaryPrefix)) stale.emplace_back(name);
    return std::expected<void, IoError>();
  });
  MOSAICOR_RETURN_IF_ERROR(listed, [&](const IoError& error) {
    return ToolError::io("create output dir", root_.path, error);
  });
  for (const std::string& name : stale) {
    if (auto removed = remove_all_at(root_.fd.get(), name.c_str()); !removed) {
      spdlog::warn("cannot remove {}: {}", quoted_form(root_.child_path(name)),
                   removed.error().text);
    }
  }
  if (!stale.empty()) spdlog::info("removed {} temporaries of earlier runs", stale.size());
  return {};
}

std::string OutputTree::temporary_name(std::string_view name) {
  return fmt::format("{}{}-{}-{}", kTemporaryPrefix, ::getpid(), ++temporaries_made_, name);
}

void OutputTree::forget_temporary(const std::string& name) { temporaries_.erase(name); }

void OutputTree::remove_temporary(const std::string& name) {
  (void)remove_all_at(root_.fd.get(), name.c_str());
  forget_temporary(name);
}

ToolResult<OutputDir> OutputTree::open_subdir(const OutputDir& parent, std::string_view name,
                                              std::string_view what) const {
  const std::string child(name);
  OutputDir dir;
  dir.path = parent.child_path(name);
  auto failed = [&](const IoError& error) { return ToolError::io(what, dir.path, error); };
  dir.fresh = ::mkdirat(parent.fd.get(), child.c_str(), 0777) == 0;
  if (!dir.fresh && errno != EEXIST) return std::unexpected(failed(IoError::from_errno(errno)));
  MOSAICOR_ASSIGN_OR_RETURN(dir.fd, open_dir_at(parent.fd.get(), child.c_str()), failed);
  return dir;
}

std::expected<TemporaryFile, IoError> OutputTree::create_temporary(std::string_view name) {
  TemporaryFile temporary{UniqueFd(), temporary_name(name)};
  MOSAICOR_ASSIGN_OR_RETURN(temporary.fd, open_at(root_.fd.get(), temporary.name.c_str(),
                                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  temporaries_.insert(temporary.name);
  return temporary;
}

std::expected<bool, IoError> OutputTree::holds(const OutputDir& dir, const std::string& name,
                                               std::span<const uint8_t> bytes, bool* replaces) {
  struct stat st;
  MOSAICOR_ASSIGN_OR_RETURN(*replaces, status_at(dir.fd.get(), name.c_str(), &st));
  if (!*replaces) return false;
  return holds_bytes(dir, name, st, bytes);
}

std::expected<bool, IoError> OutputTree::holds_bytes(const OutputDir& dir,
                                                     const std::string& name,
                                                     const struct stat& st,
                                                     std::span<const uint8_t> bytes) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (S_ISLNK(st.st_mode)) return false;
  if (!S_ISREG(st.st_mode)) return std::unexpected(unexpected_file_type());
  if (static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd file,
                   open_at(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  return same_bytes(file.get(), bytes);
}

std::expected<struct stat, IoError> OutputTree::write_new_file(const OutputDir& dir,
                                                            const std::string& name,
                                                            std::span<const uint8_t> bytes,
                                                            bool replace) {
  // The stamp is taken once the file has its name: naming it moves its
  // change time.
  if (tmpfile_works_) {
    auto unnamed = open_at(dir.fd.get(), ".", O_WRONLY | O_TMPFILE, 0666);
    if (!unnamed && (unnamed.error().code == EOPNOTSUPP || unnamed.error().code == EISDIR)) {
      tmpfile_works_ = false;
    } else {
      MOSAICOR_RETURN_IF_ERROR(unnamed);
      MOSAICOR_RETURN_IF_ERROR(write_all(unnamed->get(), bytes));
      bool named = false;
      if (!replace) {
        auto linked = link_unnamed(unnamed->get(), dir.fd.get(), name.c_str());
        if (!linked && linked.error().code != EEXIST) return std::unexpected(linked.error());
        named = linked.has_value();
      }
      if (!named) {
        // Something stands at the name: the whole file goes in by a rename.
        const std::string temporary = temporary_name(name);
        MOSAICOR_RETURN_IF_ERROR(link_unnamed(unnamed->get(), root_.fd.get(), temporary.c_str()));
        temporaries_.insert(temporary);
        MOSAICOR_RETURN_IF_ERROR(rename_at(root_.fd.get(), temporary, dir.fd.get(), name, 0));
        forget_temporary(temporary);
      }
      MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, status_of(unnamed->get()));
      MOSAICOR_RETURN_IF_ERROR(unnamed->close());
      return st;
    }
  }
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile temporary, create_temporary(name));
  MOSAICOR_RETURN_IF_ERROR(write_all(temporary.fd.get(), bytes));
  MOSAICOR_RETURN_IF_ERROR(rename_at(root_.fd.get(), temporary.name, dir.fd.get(), name, 0));
  forget_temporary(temporary.name);
  MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, status_of(temporary.fd.get()));
  MOSAICOR_RETURN_IF_ERROR(temporary.fd.close());
  return st;
}

void OutputTree::end_shards() {
  stamps_.drop_shards();
  spdlog::info("shards: {} already there compared by reading", read_back_);
}

ToolResult<bool> OutputTree::put_content_file(const OutputDir& dir, const std::string& name,
                                              const DigestPrefix& key,
                                              std::span<const uint8_t> bytes) {
  auto failed = [&](const IoError& error) {
    return ToolError::io("write", dir.child_path(name), error);
  };
  bool replace = false;
  if (!dir.fresh) {
    struct stat st;
    MOSAICOR_ASSIGN_OR_RETURN(replace, status_at(dir.fd.get(), name.c_str(), &st), failed);
    if (replace) {
      // The status is taken before any reading and is the one stamped, so
      // that a change made while the file is read shows in the next bake's
      // comparison.
      const uint64_t stamp = status_stamp(st);
      bool right = stamp != 0 && stamp == stamps_.shard(key) &&
                   static_cast<uint64_t>(st.st_size) == bytes.size();
      if (!right) {
        ++read_back_;
        MOSAICOR_ASSIGN_OR_RETURN(right, holds_bytes(dir, name, st, bytes), failed);
      }
      if (right) {
        stamp_shard(key, st);
        return false;
      }
    }
  }
  MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, write_new_file(dir, name, bytes, replace), failed);
  stamp_shard(key, st);
  return true;
}

void OutputTree::stamp_shard(const DigestPrefix& key, const struct stat& st) {
  ShardStamp stamped{.key = {}, .stamp = status_stamp(st)};
  std::memcpy(stamped.key.data(), key.data(), key.size());
  shard_stamps_.push_back(stamped);
  newest_change_ns_ = std::max(newest_change_ns_, change_time_ns(st));
}

std::expected<int, IoError> OutputTree::keep_dir(int fd) {
  const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return std::unexpected(IoError::from_errno(errno));
  staged_dirs_.emplace_back(kept);
  return kept;
}

ToolResult<void> OutputTree::stage(std::string temporary, const OutputDir& dir,
                                   const std::string& name, IoErrorMapper error, bool replaces) {
  MOSAICOR_ASSIGN_OR_RETURN(const int fd, keep_dir(dir.fd.get()), error);
  staged_.push_back(Staged{std::move(temporary), fd, name, std::move(error), replaces});
  return {};
}

ToolResult<bool> OutputTree::stage_file(const OutputDir& dir, const std::string& name,
                                        std::span<const uint8_t> bytes, IoErrorMapper create_error,
                                        IoErrorMapper write_error) {
  bool replaces = false;
  MOSAICOR_ASSIGN_OR_RETURN(const bool right, holds(dir, name, bytes, &replaces), create_error);
  if (right) return false;
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile temporary, create_temporary(name), create_error);
  MOSAICOR_RETURN_IF_ERROR(write_all(temporary.fd.get(), bytes), write_error);
  MOSAICOR_RETURN_IF_ERROR(temporary.fd.close(), write_error);
  MOSAICOR_RETURN_IF_ERROR(stage(std::move(temporary.name), dir, name, std::move(create_error), replaces));
  return true;
}

ToolResult<bool> OutputTree::stage_temporary(TemporaryFile temporary, const OutputDir& dir,
                                             const std::string& name,
                                             std::span<const uint8_t> bytes,
                                             IoErrorMapper create_error) {
  bool replaces = false;
  MOSAICOR_ASSIGN_OR_RETURN(const bool right, holds(dir, name, bytes, &replaces), create_error);
  if (right) {
    remove_temporary(temporary.name);
    return false;
  }
  MOSAICOR_RETURN_IF_ERROR(temporary.fd.close(), create_error);
  MOSAICOR_RETURN_IF_ERROR(stage(std::move(temporary.name), dir, name, std::move(create_error), replaces));
  return true;
}

ToolResult<WriteCounts> OutputTree::put_links(const OutputDir& parent, std::string_view dir_name,
                                              const OutputDir& dir,
                                              std::span<const LinkSpec> links) {
  auto link_failed = [path = dir.path](const LinkSpec& link, const IoError& error) {
    return ToolError::validation(fmt::format("symlink {} -> {}: {}",
                                             quoted_form(join_path(path, link.name)), link.target,
                                             error.text));
  };
  auto dir_failed = [path = dir.path](const IoError& error) {
    return ToolError::io("create symlink ns dir", path, error);
  };

  // The directory is stamped after the switch, with the links it holds.
  LinksDigest digest;
  for (const LinkSpec& link : links) digest.add(link.name, link.target);
  LinkDirToStamp to_stamp{UniqueFd(::fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0)),
                          std::string(dir_name), digest.finish()};
  if (!to_stamp.parent.valid()) return std::unexpected(dir_failed(IoError::from_errno(errno)));
  const Sha256Digest wanted = to_stamp.links;
  link_dirs_to_stamp_.push_back(std::move(to_stamp));

  WriteCounts counts;
  if (!dir.fresh) {
    // Unchanged since the last bake stamped it holding these very links: no
    // link needs reading.
    struct stat st;
    const LinkDirStamp* known = stamps_.link_dir(dir_name);
    if (known != nullptr && known->links == wanted && ::fstat(dir.fd.get(), &st) == 0 &&
        known->stamp == status_stamp(st)) {
      counts.unchanged = links.size();
      return counts;
    }
  }

  // One readlinkat per link tells what is right, missing or in the way.
  std::vector<const LinkSpec*> to_make;
  std::unordered_set<std::string_view> replaced;
  std::array<char, PATH_MAX> target;
  for (const LinkSpec& link : links) {
    if (dir.fresh) {
      to_make.push_back(&link);
      continue;
    }
    const ssize_t n = ::readlinkat(dir.fd.get(), link.name.c_str(), target.data(), target.size());
    if (n >= 0) {
      if (std::string_view(target.data(), n) == link.target) {
        ++counts.unchanged;
        continue;
      }
      replaced.insert(link.name);
    } else if (errno == EINVAL) {
      struct stat st;
      if (::fstatat(dir.fd.get(), link.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(link_failed(link, IoError::from_errno(errno)));
      }
      if (S_ISDIR(st.st_mode)) return std::unexpected(link_failed(link, IoError::from_errno(EISDIR)));
      if (!S_ISREG(st.st_mode)) return std::unexpected(link_failed(link, unexpected_file_type()));
      replaced.insert(link.name);
    } else if (errno != ENOENT) {
      return std::unexpected(link_failed(link, IoError::from_errno(errno)));
    }
    to_make.push_back(&link);
  }
  counts.written = to_make.size();

  // Links that are only missing describe nothing a published manifest
  // names, so they are made in place. A link the published manifest names
  // must change with the manifest: while they are few, each is made aside
  // and exchanged with the old one in the switch.
  if (replaced.size() <= link_switches_left_ && replaced.size() * kLinkSwitchRatio <= links.size()) {
    link_switches_left_ -= replaced.size();
    int dir_fd = -1;
    if (!replaced.empty()) {
      MOSAICOR_ASSIGN_OR_RETURN(dir_fd, keep_dir(dir.fd.get()), dir_failed);
    }
    for (const LinkSpec* link : to_make) {
      auto failed = [&, link](const IoError& error) { return link_failed(*link, error); };
      if (!replaced.contains(link->name)) {
        MOSAICOR_RETURN_IF_ERROR(check(::symlinkat(link->target.c_str(), dir.fd.get(), link->name.c_str())),
                        failed);
        continue;
      }
      std::string temporary = temporary_name(link->name);
      MOSAICOR_RETURN_IF_ERROR(
          check(::symlinkat(link->target.c_str(), root_.fd.get(), temporary.c_str())), failed);
      temporaries_.insert(temporary);
      staged_.push_back(Staged{std::move(temporary), dir_fd, link->name,
                               [link_failed, wanted = *link](const IoError& error) {
                                 return link_failed(wanted, error);
                               },
                               true});
    }
    return counts;
  }

  // Too many to switch one by one: the directory is rebuilt aside,
  // everything else in it carried over as the same inode, and swapped in
  // with the manifest.
  const std::string staged = temporary_name(dir_name);
  MOSAICOR_RETURN_IF_ERROR(check(::mkdirat(root_.fd.get(), staged.c_str(), 0777)), dir_failed);
  temporaries_.insert(staged);
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd staged_fd, open_dir_at(root_.fd.get(), staged.c_str()), dir_failed);
  MOSAICOR_RETURN_IF_ERROR(for_each_entry(dir.fd.get(), [&](const char* name, bool is_dir) {
    if (replaced.contains(name)) return std::expected<void, IoError>();
    if (is_dir) return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EISDIR)));
    return check(::linkat(dir.fd.get(), name, staged_fd.get(), name, 0));
  }), dir_failed);
  for (const LinkSpec* link : to_make) {
    MOSAICOR_RETURN_IF_ERROR(check(::symlinkat(link->target.c_str(), staged_fd.get(), link->name.c_str())),
                    [&](const IoError& error) { return link_failed(*link, error); });
  }
  MOSAICOR_RETURN_IF_ERROR(stage(staged, parent, std::string(dir_name), dir_failed, true));
  return counts;
}

void OutputTree::switch_back(size_t switched) {
  while (switched > 0) {
    const Staged& item = staged_[--switched];
    if (item.replaces) {
      (void)rename_at(root_.fd.get(), item.temporary, item.dir, item.name, RENAME_EXCHANGE);
    } else {
      (void)rename_at(item.dir, item.name, root_.fd.get(), item.temporary, RENAME_NOREPLACE);
    }
  }
}

ToolResult<void> OutputTree::publish_manifest(std::string_view json) {
  auto failed = [path = root_.child_path(layout::kManifest)](const IoError& error) {
    return ToolError::io("write", path, error);
  };
  const std::string name(layout::kManifest);
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile manifest, create_temporary(name), failed);
  MOSAICOR_RETURN_IF_ERROR(write_all(manifest.fd.get(), as_bytes(json)), failed);
  MOSAICOR_RETURN_IF_ERROR(flush(manifest.fd.get()), failed);
  MOSAICOR_RETURN_IF_ERROR(manifest.fd.close(), failed);
  // Everything written so far reaches the disk before anything is switched,
  // so no published name ever points at data a crash could lose.
  MOSAICOR_RETURN_IF_ERROR(check(::syncfs(root_.fd.get())), failed);

  // The switch: from the first rename to the manifest's, the published
  // manifest and what it names disagree.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < staged_.size(); ++i) {
    const Staged& item = staged_[i];
    auto switched = rename_at(root_.fd.get(), item.temporary, item.dir, item.name,
                              item.replaces ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (!switched) {
      switch_back(i);
      return std::unexpected(item.error(switched.error()));
    }
  }
  if (auto published = rename_at(root_.fd.get(), manifest.name, root_.fd.get(), name, 0);
      !published) {
    switch_back(staged_.size());
    return std::unexpected(failed(published.error()));
  }
  const std::chrono::duration<double, std::micro> window = std::chrono::steady_clock::now() - start;
  spdlog::info("switch: {} renames before manifest.json in {:.0f}us", staged_.size(),
               window.count());
  forget_temporary(manifest.name);

  // The renames are durable once their directories are.
  auto synced = flush(root_.fd.get());
  for (const UniqueFd& dir : staged_dirs_) {
    if (synced) synced = flush(dir.get());
  }
  for (Staged& item : staged_) {
    // What an exchange put at the temporary name is the version replaced.
    if (item.replaces) {
      remove_temporary(item.temporary);
    } else {
      forget_temporary(item.temporary);
    }
  }
  staged_.clear();
  staged_dirs_.clear();
  MOSAICOR_RETURN_IF_ERROR(synced, failed);
  save_stamps();
  return {};
}

void OutputTree::load_stamps() {
  const std::string path = root_.child_path(kStampsFile);
  auto file = open_at(root_.fd.get(), std::string(kStampsFile).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    if (file.error().code != ENOENT) {
      spdlog::info("not using {}: {}", quoted_form(path), file.error().text);
    }
    return;
  }
  struct stat st;
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    spdlog::info("not using {}: not a regular file", quoted_form(path));
    return;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  if (auto read = read_exact_at_compat(file->get(), bytes, 0); !read) {
    spdlog::info("not using {}: {}", quoted_form(path), read.error().text);
    return;
  }
  auto stamps = FileStamps::decode(bytes);
  if (!stamps) {
    spdlog::info("not using {}: {}", quoted_form(path), stamps.error());
    return;
  }
  stamps_ = std::move(*stamps);
  stamps_file_digest_ = sha256(bytes);
}

void OutputTree::save_stamps() {
  std::vector<LinkDirStamp> link_dirs;
  for (const LinkDirToStamp& dir : link_dirs_to_stamp_) {
    struct stat st;
    if (::fstatat(dir.parent.get(), dir.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    link_dirs.push_back(LinkDirStamp{dir.name, status_stamp(st), dir.links});
    newest_change_ns_ = std::max(newest_change_ns_, change_time_ns(st));
  }
  link_dirs_to_stamp_.clear();
  stamps_ = FileStamps();

  // Change times come from a clock that moves in ticks of a few
  // milliseconds: a change made later in the tick of a stamped one would
  // leave its stamp as it was. Stamps are kept only once that tick is past,
  // so that any later change moves them.
  for (int waited_ms = 0; coarse_now_ns() <= newest_change_ns_; ++waited_ms) {
    if (waited_ms == 1000) {
      spdlog::info("not writing {}: the files changed later than the clock says it is",
                   quoted_form(root_.child_path(kStampsFile)));
      return;
    }
    ::usleep(1000);
  }
  const std::vector<uint8_t> bytes =
      FileStamps(std::move(shard_stamps_), std::move(link_dirs)).encode();
  shard_stamps_.clear();
  if (sha256(bytes) == stamps_file_digest_) return;

  // A cache: without it the next bake reads back what it would have
  // trusted, so failing to write it is not the bake's failure.
  const std::string name(kStampsFile);
  auto written = write_new_file(root_, name, bytes, /*replace=*/false);
  if (!written) {
    spdlog::warn("cannot write {}: {}; the next bake compares every file by reading it",
                 quoted_form(root_.child_path(name)), written.error().text);
  }
}

}  // namespace mosaicor
