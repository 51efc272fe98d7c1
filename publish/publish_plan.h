#ifndef MOSAICOR_PUBLISH_PUBLISH_PLAN_H_
#define MOSAICOR_PUBLISH_PUBLISH_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "publish/release.h"

namespace mosaicor {

// Paths relative to a directory, with their sizes.
using FileSizes = std::unordered_map<std::string, uint64_t>;

// How convention paths reach the remote.
enum class LinksMode {
  kCopy,  // the shard's bytes under the link's name, for object stores
  kKeep,  // as symbolic links, for a remote on a local file system
  kSkip,  // not at all, for clients that read the catalogs
};

// One phase of a publish: which files go from where to where.
struct PhasePlan {
  std::string name;
  // rclone's source and destination directories; the files are relative to
  // both.
  std::string source;
  std::string destination;
  std::vector<std::string> files;
  // Sent by a second rclone run once `files` are all there.
  std::vector<std::string> files_after;
  uint64_t bytes = 0;
  // Said after the counts on the plan line, or in place of them when there
  // is nothing to send and `skipped`.
  std::string note;
  bool skipped = false;
  std::vector<std::string> rclone_flags;
  // Convention links: the target each of `files` must have locally.
  std::vector<std::string> link_targets;

  size_t file_count() const { return files.size() + files_after.size(); }
};

// Every phase in the order they run; a phase starts only once the one
// before it has finished. The release being replaced is copied under
// releases/ before the catalogs are overwritten, and manifest.json, which
// makes the new release visible, goes last.
struct PublishPlan {
  PhasePlan shards;
  PhasePlan boot_pack;
  PhasePlan links;
  PhasePlan archive;
  PhasePlan catalogs;
  PhasePlan manifest;

  std::vector<const PhasePlan*> phases() const {
    return {&shards, &boot_pack, &links, &archive, &catalogs, &manifest};
  }
};

struct PlanInputs {
  std::string output_dir;
  std::string remote;
  const Release* local = nullptr;
  const Release* current = nullptr;  // on the remote; null when it has none
  // The remote's shards/ as listed, instead of what its catalogs name.
  const FileSizes* listing = nullptr;
  LinksMode links = LinksMode::kCopy;
  // Whether releases/{generated_at}/ of the current release is complete.
  bool current_archived = false;
};

PublishPlan make_plan(const PlanInputs& inputs);

// "shards: 12 files, 34567 bytes", or "boot.qma: unchanged".
std::string plan_line(const PhasePlan& phase);

// releases/{generated_at}/ of a release.
std::string archive_dir(const Release& release);

// Cache-Control of names whose content never changes, and of the others.
inline constexpr char kImmutableHeader[] = "Cache-Control: public, max-age=31536000, immutable";
inline constexpr char kMutableHeader[] = "Cache-Control: no-cache";

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PUBLISH_PLAN_H_
