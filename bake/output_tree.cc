#include "bake/output_tree.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/dir_lock.h"
#include "common/dir_ops.h"
#include "common/expected_macros.h"
#include "common/quote.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "common/bytes.h"
#include "dat/dat_error.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Every temporary of every run starts with this: a dot-file, so an origin
// never serves one, and one prefix for a later run to find.
constexpr std::string_view kTemporaryPrefix = ".mosaicor-tmp-";

// Where bakes before the stamps moved to the cache kept them; the next bake
// removes it, so that the directory holds exactly the published tree.
constexpr std::string_view kOldStampsFile = ".mosaicor-stamps";

// Existing files are compared in pieces of this size.
constexpr size_t kCompareChunk = 1 << 20;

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

// Gives the file open as `fd` a modification time just before now, on an odd
// nanosecond, and returns it. No later write can give the file that time: a
// write takes the time of the moment it happens, from a clock that does not
// go back below now, and a file system that keeps times more coarsely
// cannot keep an odd nanosecond, so the time read back differs either way.
std::expected<struct timespec, IoError> mark_modification_time(int fd) {
  int64_t ns = coarse_now_ns() - 1;
  if (ns % 2 == 0) --ns;
  const struct timespec time = {.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
  MOSAICOR_RETURN_IF_ERROR(set_modification_time(fd, time));
  return time;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::string OutputDir::child_path(std::string_view name) const { return join_path(path, name); }

void log_write_counts(std::string_view phase, const WriteCounts& counts) {
  spdlog::info("{}: {} written, {} unchanged", phase, counts.written, counts.unchanged);
}

FailureContext FailureContext::file(std::string_view what, std::string path) {
  return FailureContext{Kind::kFile, std::string(what), std::move(path), {}};
}

FailureContext FailureContext::link(std::string path, std::string target) {
  return FailureContext{Kind::kLink, "symlink", std::move(path), std::move(target)};
}

FailureContext FailureContext::boot_pack(std::string path) {
  return FailureContext{Kind::kBootPack, "write", std::move(path), {}};
}

ToolError FailureContext::error(const IoError& error) const {
  switch (kind) {
    case Kind::kFile:
      return ToolError::io(what, path, error);
    case Kind::kLink:
      return ToolError::validation(
          fmt::format("symlink {} -> {}: {}", quoted_form(path), target, error.text));
    case Kind::kBootPack:
      return ToolError::qma_write(path, DatError::io(error).to_string());
  }
  return ToolError::io(what, path, error);
}

ToolResult<OutputTree> OutputTree::open(const std::string& path,
                                        const std::optional<std::string>& cache_dir) {
  auto failed = [&](const IoError& error) { return ToolError::io("create output dir", path, error); };
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(failed(IoError::from_errno(ec.value())));
  OutputTree tree;
  MOSAICOR_ASSIGN_OR_RETURN(tree.root_.fd, lock_directory(path, LockMode::kExclusive),
                            [&](const DirLockError& error) {
                              return error.in_use ? ToolError::validation(fmt::format(
                                                        "output dir {} is in use by another bake",
                                                        quoted_form(path)))
                                                  : failed(error.error);
                            });
  tree.root_.path = path;
  MOSAICOR_RETURN_IF_ERROR(tree.remove_stale_temporaries());
  // A directory that cannot be written to fails now, not after the inputs
  // have been read.
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile probe, tree.create_temporary("probe"), failed);
  tree.remove_temporary(probe.name);
  tree.link_switches_left_ = kLinkSwitches;
  if (cache_dir) {
    MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, status_of(tree.root_.fd.get()), failed);
    std::error_code ec;
    fs::path absolute = fs::canonical(path, ec);
    if (ec) absolute = fs::absolute(path).lexically_normal();
    tree.stamps_ = StampRecorder(*cache_dir, absolute.string(), st);
  }
  return tree;
}

OutputTree::~OutputTree() {
  if (!root_.fd.valid()) return;
  for (const std::string& name : temporaries_) (void)remove_all_at(root_.fd.get(), name.c_str());
}

ToolResult<void> OutputTree::remove_stale_temporaries() {
  std::vector<std::string> stale;
  auto listed = for_each_entry(root_.fd.get(), [&](const char* name, bool) {
    if (std::string_view(name).starts_with(kTemporaryPrefix) || name == kOldStampsFile) {
      stale.emplace_back(name);
    }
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
  auto made = make_dir_at(parent.fd.get(), child.c_str());
  dir.fresh = made.has_value();
  if (!made && made.error().code != EEXIST) return std::unexpected(failed(made.error()));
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
  // A file with a second name can change from outside the tree.
  if (st.st_nlink > 1 || static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd file,
                   open_at(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  return same_bytes(file.get(), bytes);
}

std::expected<std::optional<struct stat>, IoError> OutputTree::write_new_file(
    const OutputDir& dir, const std::string& name, std::span<const uint8_t> bytes, bool replace) {
  UniqueFd file;
  std::optional<struct timespec> marked;
  if (tmpfile_works_) {
    auto unnamed = open_at(dir.fd.get(), ".", O_RDWR | O_TMPFILE, 0666);
    if (!unnamed && (unnamed.error().code == EOPNOTSUPP || unnamed.error().code == EISDIR)) {
      tmpfile_works_ = false;
    } else {
      MOSAICOR_RETURN_IF_ERROR(unnamed);
      MOSAICOR_RETURN_IF_ERROR(write_all(unnamed->get(), bytes));
      // Nothing else can write into a file without a name: marked now, any
      // write after the naming shows as a different modification time.
      MOSAICOR_ASSIGN_OR_RETURN(marked, mark_modification_time(unnamed->get()));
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
      file = std::move(*unnamed);
    }
  }
  if (!file.valid()) {
    MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile temporary, create_temporary(name));
    MOSAICOR_RETURN_IF_ERROR(write_all(temporary.fd.get(), bytes));
    MOSAICOR_RETURN_IF_ERROR(rename_at(root_.fd.get(), temporary.name, dir.fd.get(), name, 0));
    forget_temporary(temporary.name);
    file = std::move(temporary.fd);
  }
  // Once the file has a name, another process can write into it. The stamp
  // is the status taken after the naming (which moves the change time): a
  // write after it moves the change time away from the stamp. A write
  // before it shows in the modification time when the file was marked
  // unnamed; otherwise (a file system without unnamed files, or one that
  // cannot keep the mark) in the bytes, read back.
  MOSAICOR_ASSIGN_OR_RETURN(const struct stat st, status_of(file.get()));
  const bool unchanged_since_mark = marked && st.st_mtim.tv_sec == marked->tv_sec &&
                                    st.st_mtim.tv_nsec == marked->tv_nsec &&
                                    static_cast<uint64_t>(st.st_size) == bytes.size();
  bool intact = unchanged_since_mark;
  if (!intact) {
    MOSAICOR_ASSIGN_OR_RETURN(intact, same_bytes(file.get(), bytes));
  }
  MOSAICOR_RETURN_IF_ERROR(file.close());
  if (!intact) return std::nullopt;
  return st;
}

void OutputTree::end_shards() {
  stamps_.drop_last_shards();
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
    // A second name is a way to change the published file from outside
    // the tree: such a file is replaced whatever it holds.
    const bool second_name = replace && S_ISREG(st.st_mode) && st.st_nlink > 1;
    if (replace && !second_name) {
      // The status is taken before any reading and is the one stamped, so
      // that a change made while the file is read shows in the next bake's
      // comparison.
      const uint64_t stamp = status_stamp(st);
      bool right = stamp != 0 && stamp == stamps_.last_shard(key) &&
                   static_cast<uint64_t>(st.st_size) == bytes.size();
      if (!right) {
        ++read_back_;
        MOSAICOR_ASSIGN_OR_RETURN(right, holds_bytes(dir, name, st, bytes), failed);
      }
      if (right) {
        stamps_.record_shard(key, st);
        return false;
      }
    }
  }
  MOSAICOR_ASSIGN_OR_RETURN(const std::optional<struct stat> st,
                            write_new_file(dir, name, bytes, replace), failed);
  // Changed by someone else once named: left without a stamp, so that the
  // next bake reads it back and replaces it.
  if (st) stamps_.record_shard(key, *st);
  return true;
}

std::expected<int, IoError> OutputTree::keep_dir(int fd) {
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd kept, duplicate(fd));
  staged_dirs_.push_back(std::move(kept));
  return staged_dirs_.back().get();
}

ToolResult<void> OutputTree::stage(std::string temporary, const OutputDir& dir,
                                   const std::string& name, FailureContext context,
                                   bool replaces) {
  MOSAICOR_ASSIGN_OR_RETURN(const int fd, keep_dir(dir.fd.get()),
                            [&](const IoError& error) { return context.error(error); });
  staged_.push_back(Staged{std::move(temporary), fd, name, std::move(context), replaces});
  return {};
}

ToolResult<bool> OutputTree::stage_file(const OutputDir& dir, const std::string& name,
                                        std::span<const uint8_t> bytes,
                                        const FailureContext& create, const FailureContext& write) {
  auto create_failed = [&](const IoError& error) { return create.error(error); };
  auto write_failed = [&](const IoError& error) { return write.error(error); };
  bool replaces = false;
  MOSAICOR_ASSIGN_OR_RETURN(const bool right, holds(dir, name, bytes, &replaces), create_failed);
  if (right) return false;
  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile temporary, create_temporary(name), create_failed);
  MOSAICOR_RETURN_IF_ERROR(write_all(temporary.fd.get(), bytes), write_failed);
  MOSAICOR_RETURN_IF_ERROR(temporary.fd.close(), write_failed);
  MOSAICOR_RETURN_IF_ERROR(stage(std::move(temporary.name), dir, name, create, replaces));
  return true;
}

ToolResult<bool> OutputTree::stage_temporary(TemporaryFile temporary, const OutputDir& dir,
                                             const std::string& name,
                                             std::span<const uint8_t> bytes,
                                             const FailureContext& create) {
  auto failed = [&](const IoError& error) { return create.error(error); };
  bool replaces = false;
  MOSAICOR_ASSIGN_OR_RETURN(const bool right, holds(dir, name, bytes, &replaces), failed);
  if (right) {
    remove_temporary(temporary.name);
    return false;
  }
  MOSAICOR_RETURN_IF_ERROR(temporary.fd.close(), failed);
  MOSAICOR_RETURN_IF_ERROR(stage(std::move(temporary.name), dir, name, create, replaces));
  return true;
}

void OutputTree::switch_back(size_t switched) {
  while (switched > 0) {
    const Staged& item = staged_[--switched];
    auto undone = item.replaces ? rename_at(root_.fd.get(), item.temporary, item.dir, item.name,
                                            RENAME_EXCHANGE)
                                : rename_at(item.dir, item.name, root_.fd.get(), item.temporary,
                                            RENAME_NOREPLACE);
    if (!undone) {
      spdlog::error("cannot switch back {}: {}", quoted_form(item.context.path),
                    undone.error().text);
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
  MOSAICOR_RETURN_IF_ERROR(flush_file_system(root_.fd.get()), failed);

  // The switch: from the first rename to the manifest's, the published
  // manifest and what it names disagree.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < staged_.size(); ++i) {
    const Staged& item = staged_[i];
    auto switched = rename_at(root_.fd.get(), item.temporary, item.dir, item.name,
                              item.replaces ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (!switched) {
      switch_back(i);
      return std::unexpected(item.context.error(switched.error()));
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
  stamps_.save();
  return {};
}

}  // namespace mosaicor
