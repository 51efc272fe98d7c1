#ifndef MOSAICOR_PUBLISH_PUBLISH_PLAN_H_
#define MOSAICOR_PUBLISH_PUBLISH_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/release.h"
#include "publish/remote_store.h"

namespace mosaicor {

// How convention paths reach the remote.
enum class LinksMode {
  kCopy,  // the shard's bytes under the link's name, for object stores
  kKeep,  // as symbolic links, for a remote on a local file system
  kSkip,  // not at all, for clients that read the catalogs
};

// What is checked before a phase runs.
enum class PhaseCheck {
  kNone,
  kShards,       // the local shards or packs hold the bytes their names promise
  kLinks,        // the local convention links point where the catalogs say
  kBootPack,     // the local boot pack has the release's size and SHA-256
  kNamedFiles,   // the remote holds every file the release names (before its manifest)
};

// One phase of a publish: which files go from where to where.
struct PhasePlan {
  std::string name;
  // Where the files come from: a local directory, or (`from_remote`) a
  // directory of the remote; and the directory of the remote they go to,
  // "" for its root. The files are relative to both.
  std::string source;
  bool from_remote = false;
  std::string destination;
  std::vector<std::string> files;
  // Sent by a second rclone run once `files` are all there.
  std::vector<std::string> files_after;
  uint64_t bytes = 0;
  // Said after the counts on the plan line, or in place of them when there
  // is nothing to send and `skipped`.
  std::string note;
  bool skipped = false;
  // How they are compared and labelled.
  CopyOptions copy;
  // Convention links: the target each of `files` must have locally.
  std::vector<std::string> link_targets;
  // When not empty, each of `files` is instead a copy, within the remote,
  // of the file of `source` at the same index here.
  std::vector<std::string> copied_from;
  // The bytes of the distinct files of `copied_from`.
  uint64_t copied_from_bytes = 0;
  // When not empty, each of `files` is sent from the bytes at the same
  // index here, those the plan was made with.
  std::vector<std::string> contents;
  // Convention links made as symbolic links in a directory of their own,
  // then sent from there: those of a release that has no output directory.
  bool stage_links = false;
  PhaseCheck check = PhaseCheck::kNone;
  // What an error of the phase says before the remote's message.
  std::string failure;

  size_t file_count() const { return files.size() + files_after.size(); }
};

// Every phase in the order they run; a phase starts only once the one
// before it has finished. Schema 2 copies the release being replaced under
// releases/ before boot.qma and the catalogs are overwritten; schema 3
// overwrites nothing, so the copy comes just before manifest.json, which
// makes the new release visible and goes last.
struct PublishPlan {
  uint32_t version = 0;  // the local release's schema
  PhasePlan content;     // shards, or schema 3's packs
  PhasePlan boot_pack;
  PhasePlan links;       // schema 2
  PhasePlan previous_release;  // the release replaced, copied under releases/
  PhasePlan catalogs;
  PhasePlan manifest;

  std::vector<const PhasePlan*> phases() const {
    if (version == 3) return {&content, &boot_pack, &catalogs, &previous_release, &manifest};
    return {&content, &previous_release, &boot_pack, &links, &catalogs, &manifest};
  }
};

// Where the files of the release a plan puts live come from.
struct ReleaseSource {
  enum class Kind {
    // A baked output directory: every file the remote lacks goes from
    // there, checked first.
    kOutputDir,
    // A release kept under releases/ of the remote (a rollback): its
    // shards or packs are there already; its convention paths are copied
    // from them, and its catalogs and manifest written from their bytes.
    kKeptRelease,
  };
  Kind kind = Kind::kOutputDir;
  // The output directory, or the kept release's "releases/{generated_at}/".
  std::string dir;
  // A kept schema 2 release whose boot.qma is in `dir`, rather than live
  // already.
  bool boot_pack_in_dir = false;
};

struct PlanInputs {
  ReleaseSource source;
  std::string remote;
  const Release* local = nullptr;
  const Release* current = nullptr;  // on the remote; null when it has none
  // The remote's files as listed (shards/, or schema 3's packs/, boot/ and
  // manifest/), instead of what its catalogs name.
  const FileSizes* listing = nullptr;
  LinksMode links = LinksMode::kCopy;
  // Whether releases/{generated_at}/ of the current release is complete.
  bool current_kept = false;
  // Where the release's manifest goes (a channel's path), and the bytes
  // that go there when not the manifest as baked: its signed envelope.
  std::string manifest_path = "manifest.json";
  std::optional<std::string> manifest_bytes;
};

PublishPlan make_plan(const PlanInputs& inputs);

// The plan that writes a channel's signed manifest, `envelope`, to `path`
// of `remote`, and nothing else.
PublishPlan make_channel_plan(const std::string& remote, const std::string& path,
                              const std::string& envelope);

// "shards: 12 files, 34567 bytes", or "boot.qma: unchanged".
std::string plan_line(const PhasePlan& phase);

// The first members of --json documents: `release` (its generated_at),
// `release_number`, `manifest_version`, `remote`, and `replacing` (the
// generated_at of `current`, null without one).
nlohmann::ordered_json release_json(const Release& release, const Release* current,
                                    const std::string& remote);

// The phases in the order they run, each `name`, `files`, `bytes` and
// `note`, for --json.
nlohmann::ordered_json phases_json(const PublishPlan& plan);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PUBLISH_PLAN_H_
