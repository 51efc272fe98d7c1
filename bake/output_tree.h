#ifndef MOSAICOR_BAKE_OUTPUT_TREE_H_
#define MOSAICOR_BAKE_OUTPUT_TREE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/file_io.h"
#include "bake/link_plan.h"
#include "bake/stamp_recorder.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Everything a bake writes into its output directory goes through this
// module; the bakes only say what to write. It keeps three promises:
//
// - A name never holds torn bytes of this run: new files are written
//   unnamed (O_TMPFILE) or under a temporary name and get their name only
//   once whole, and nothing is ever written into an existing inode.
// - The files and links with fixed names (boot.qma, catalogs, convention
//   links) are staged and switched in a handful of renames immediately
//   before manifest.json, so a run killed at any moment leaves a tree that
//   its published manifest describes.
// - What already holds the right bytes or target is left alone. What the
//   last successful bake stamped (file_stamps.h, kept outside the tree in
//   stamps_cache.h) and is unchanged since is known right without reading
//   it back.
//
// Every path below the output directory is reached through directory
// handles, and every system call on it through common/'s file helpers
// (file_io.h, dir_ops.h, dir_lock.h); full paths serve messages only. The
// link directories are in output_tree_links.cc, the stamps in
// stamp_recorder.h.

// "<path>/<name>" as messages show it.
std::string join_path(std::string_view dir, std::string_view name);

// A directory of the output tree, open as a handle.
struct OutputDir {
  UniqueFd fd;
  std::string path;
  // Made by this run: nothing stands in it yet, so nothing needs comparing.
  bool fresh = false;

  std::string child_path(std::string_view name) const;
};

// How many files a phase wrote and how many it found already right.
struct WriteCounts {
  size_t written = 0;
  size_t unchanged = 0;

  void add(bool was_written) { ++(was_written ? written : unchanged); }
};

// Logs a phase's counts at info level.
void log_write_counts(std::string_view phase, const WriteCounts& counts);

// What a failed step on a file reports, kept as data until a step fails:
// "{what} {path}: {error}" for a file, "symlink {path} -> {target}: {error}"
// for a link, and the QMA writer's error for the boot pack.
struct FailureContext {
  enum class Kind { kFile, kLink, kBootPack };
  Kind kind = Kind::kFile;
  std::string what;
  std::string path;
  std::string target;

  static FailureContext file(std::string_view what, std::string path);
  static FailureContext link(std::string path, std::string target);
  static FailureContext boot_pack(std::string path);
  ToolError error(const IoError& error) const;
};

// A file being written under a temporary name in the output directory,
// removed unless staged.
struct TemporaryFile {
  UniqueFd fd;
  std::string name;
};

// The output directory of one bake, locked for the bake's lifetime.
class OutputTree {
 public:
  // Creates the directory with every missing parent (an existing one is
  // accepted), opens it, takes the lock that keeps a second bake out, makes
  // sure it can be written to, and removes what killed runs left behind.
  // Failures: "create output dir {}: {}"; a directory another bake holds is
  // "output dir {} is in use by another bake". The stamps of the last bake
  // into it are kept in `cache_dir` (stamps_cache.h); without one, every
  // file standing in the tree is compared by reading.
  static ToolResult<OutputTree> open(const std::string& path,
                                     const std::optional<std::string>& cache_dir);

  OutputTree(OutputTree&&) noexcept = default;
  OutputTree& operator=(OutputTree&&) noexcept = default;
  // Removes every temporary of this run that is still around.
  ~OutputTree();

  const OutputDir& root() const { return root_; }

  // Creates `name` below `parent` unless it exists, and opens it. A link in
  // its place is refused rather than followed. Failure: "{what} {}: {}".
  ToolResult<OutputDir> open_subdir(const OutputDir& parent, std::string_view name,
                                    std::string_view what) const;

  // Makes `bytes` the content of the file `name` below `dir`, named by its
  // content, whose digest starts with `key`: left alone when it already
  // holds exactly these bytes, replaced whole when anything else stands
  // there. Returns whether it wrote. Failure: "write {}: {}".
  ToolResult<bool> put_content_file(const OutputDir& dir, const std::string& name,
                                    const DigestPrefix& key,
                                    std::span<const uint8_t> bytes);

  // Brackets the calls of put_content_file: room for the stamps of up to
  // `count` shards before; after, the last bake's shard stamps are freed and
  // the number of shards compared by reading is logged.
  void begin_shards(size_t count) { stamps_.reserve_shards(count); }
  void end_shards();

  // A new file under a temporary name in the output directory, for a writer
  // that streams.
  std::expected<TemporaryFile, IoError> create_temporary(std::string_view name);

  // Stages `bytes` to become `dir`/`name` when the manifest is published,
  // unless that file already holds them. Returns whether it will be
  // replaced. `create` names failures to create or switch the file,
  // `write` failures to write it.
  ToolResult<bool> stage_file(const OutputDir& dir, const std::string& name,
                              std::span<const uint8_t> bytes, const FailureContext& create,
                              const FailureContext& write);
  // The same for a temporary already written, whose content is `bytes`.
  ToolResult<bool> stage_temporary(TemporaryFile temporary, const OutputDir& dir,
                                   const std::string& name, std::span<const uint8_t> bytes,
                                   const FailureContext& create);

  // Makes the links of one namespace directory `dir`, named `dir_name` below
  // `parent`: links that are right are left alone and missing ones are made
  // at once. Links that must change are switched in when the manifest is
  // published: one by one while the run's changed links stay few (each is
  // a rename in the switch), otherwise by rebuilding the directory aside
  // (carrying over what else it holds) and swapping it in whole. Returns
  // how many links it made. Failure: "symlink {} -> {}: {}".
  ToolResult<WriteCounts> put_links(const OutputDir& parent, std::string_view dir_name,
                                    const OutputDir& dir, std::span<const LinkSpec> links);

  // Flushes what the bake wrote, switches every staged file, link and
  // directory into place and replaces manifest.json durably right after
  // them; a failure before the manifest lands switches everything back.
  // Then removes the versions replaced and stamps what the bake left.
  // Failure: "write {manifest path}: {}", or the staged item's own error.
  ToolResult<void> publish_manifest(std::string_view json);

 private:
  struct Staged {
    std::string temporary;  // in the root
    int dir;                // where it goes, one of staged_dirs_
    std::string name;
    FailureContext context;
    bool replaces = false;  // something stands at the name: exchange with it
  };
  OutputTree() = default;

  std::string temporary_name(std::string_view name);
  void forget_temporary(const std::string& name);
  void remove_temporary(const std::string& name);
  ToolResult<void> remove_stale_temporaries();
  // Writes a new file at `name` and returns its status once named, or
  // nothing when its bytes were no longer `bytes` when read back after it.
  std::expected<std::optional<struct stat>, IoError> write_new_file(
      const OutputDir& dir, const std::string& name, std::span<const uint8_t> bytes, bool replace);
  std::expected<bool, IoError> holds(const OutputDir& dir, const std::string& name,
                                     std::span<const uint8_t> bytes, bool* replaces);
  std::expected<bool, IoError> holds_bytes(const OutputDir& dir, const std::string& name,
                                           const struct stat& st, std::span<const uint8_t> bytes);
  std::expected<int, IoError> keep_dir(int fd);
  ToolResult<void> stage(std::string temporary, const OutputDir& dir, const std::string& name,
                         FailureContext context, bool replaces);
  // What stands at the name of `link` below `dir`.
  std::expected<FoundEntry, IoError> find_link(const OutputDir& dir, const LinkSpec& link) const;
  // The two ways of carrying out a plan (link_plan.h).
  ToolResult<void> switch_links_one_by_one(const OutputDir& dir, std::span<const LinkSpec> links,
                                           const LinkPlan& plan);
  ToolResult<void> rebuild_link_dir(const OutputDir& parent, std::string_view dir_name,
                                    const OutputDir& dir, std::span<const LinkSpec> links,
                                    const LinkPlan& plan);
  // Undoes the first `switched` renames of the switch; one that cannot be
  // undone is logged with its path.
  void switch_back(size_t switched);

  OutputDir root_;
  uint64_t temporaries_made_ = 0;
  bool tmpfile_works_ = true;
  // Temporaries of this run that are still around, by name in the root.
  std::unordered_set<std::string> temporaries_;
  std::vector<Staged> staged_;
  std::vector<UniqueFd> staged_dirs_;
  // Changed links the switch may still take one by one.
  size_t link_switches_left_;
  // What the last bake stamped, and what this bake will stamp.
  StampRecorder stamps_;
  // Shards not stamped that were compared by reading.
  size_t read_back_ = 0;
};

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_OUTPUT_TREE_H_
