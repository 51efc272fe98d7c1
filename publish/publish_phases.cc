#include "publish/publish_phases.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "publish/local_output.h"
#include "publish/remote_path.h"
#include "publish/scratch_dir.h"
#include "cli/logging.h"
#include "cli/progress.h"

namespace mosaicor {

namespace {

// Sends `files` of `phase` in one transfer, with a progress line.
ToolResult<void> send(RemoteStore& store, const PhasePlan& phase,
                      const std::vector<std::string>& files) {
  if (files.empty()) return {};
  Progress progress(phase.name, phase.bytes);
  uint64_t reported = 0;
  CopyOptions copy = phase.copy;
  copy.on_bytes = [&](uint64_t bytes) {
    if (bytes > reported) progress.advance(bytes - reported);
    reported = std::max(reported, bytes);
  };
  if (phase.from_remote) return store.copy(phase.source, files, phase.destination, copy);
  return store.upload(phase.source, files, phase.destination, copy);
}

// Sends each file of `phase` from the bytes the plan was made with, not from
// the output directory, which may have changed since it was read.
ToolResult<void> send_planned(RemoteStore& store, const PhasePlan& phase) {
  std::vector<FileBytes> files;
  for (size_t i = 0; i < phase.files.size(); ++i) {
    files.push_back({phase.destination + phase.files[i], phase.contents[i]});
  }
  return store.write_all(files, phase.copy);
}

// Confirms, by listing just those names, that every file `release` names
// is on the remote with its size: a prune running meanwhile may have
// deleted some.
ToolResult<void> confirm_named_files(RemoteStore& store, const Release& release) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                            missing_files(store, release.named_files()));
  if (missing.empty()) return {};
  return std::unexpected(ToolError::validation(
      fmt::format("{}; manifest.json was not sent", describe_missing(missing))));
}

// Confirms again, once the manifest is live, that nothing it names went
// missing before it landed: a prune that broke the run's lease, or a remote
// that lost a file, would otherwise leave it serving holes unnoticed.
ToolResult<void> confirm_after_manifest(RemoteStore& store, const PhasePlan& phase,
                                        const Release& release) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                            missing_files(store, release.named_files()));
  if (missing.empty()) return {};
  return std::unexpected(ToolError::validation(fmt::format(
      "{} was sent, but {}: something deleted {} meanwhile (a prune that broke this run's "
      "lease?), and the remote serves a release with holes. Run the publish again with "
      "--full-listing: it sends what is missing",
      phase.name, describe_missing(missing), missing.size() == 1 ? "it" : "them")));
}

ToolResult<void> check(RemoteStore& store, const PhasePlan& phase, const Release& release) {
  switch (phase.check) {
    case PhaseCheck::kNone: return {};
    case PhaseCheck::kShards: return verify_shards(phase.source, phase.files);
    case PhaseCheck::kLinks: return verify_links(phase.source, phase.files, phase.link_targets);
    case PhaseCheck::kBootPack: return check_boot_pack_digest(phase.source, release);
    case PhaseCheck::kNamedFiles: return confirm_named_files(store, release);
  }
  return {};
}

// Makes `dir`/`names[i]` a symbolic link to `targets[i]` for each i.
ToolResult<void> make_links(const std::string& dir, const std::vector<std::string>& names,
                            const std::vector<std::string>& targets) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::filesystem::path path = std::filesystem::path(dir) / names[i];
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (!error) std::filesystem::create_symlink(targets[i], path, error);
    if (error) {
      return std::unexpected(
          ToolError::io("create link", path.string(), IoError::from_errno(error.value())));
    }
  }
  return {};
}

// Copies each of `phase.copied_from` to its name in `files` in one or two
// rclone runs, however many there are: the upload follows symbolic links,
// named as the copies, to the sources, which are fetched once into a
// scratch directory first unless the remote is a local directory. rclone
// copies many files in one run only under the names they have, and its
// copy within a bucket keeps the source's cache class; sent this way,
// every kind of remote gets the files with the phase's.
ToolResult<void> copy_renamed(RemoteStore& store, const PhasePlan& phase) {
  MOSAICOR_ASSIGN_OR_RETURN(const ScratchDir scratch, ScratchDir::make());
  std::string sources_dir;
  if (is_local_remote(store.remote())) {
    sources_dir = std::filesystem::absolute(
                      std::filesystem::path(local_remote_path(store.remote())) / phase.source)
                      .string();
  } else {
    sources_dir = scratch.dir() + "/fetched";
    std::vector<std::string> sources = phase.copied_from;
    std::ranges::sort(sources);
    const auto repeated = std::ranges::unique(sources);
    sources.erase(repeated.begin(), repeated.end());
    Progress progress(fmt::format("{}: fetching {} files", phase.name, sources.size()),
                      phase.copied_from_bytes);
    uint64_t reported = 0;
    CopyOptions fetch;
    fetch.on_bytes = [&](uint64_t bytes) {
      if (bytes > reported) progress.advance(bytes - reported);
      reported = std::max(reported, bytes);
    };
    MOSAICOR_RETURN_IF_ERROR(store.download(phase.source, sources, sources_dir, fetch));
  }
  std::vector<std::string> targets;
  for (const std::string& source : phase.copied_from) targets.push_back(sources_dir + "/" + source);
  const std::string named = scratch.dir() + "/named";
  MOSAICOR_RETURN_IF_ERROR(make_links(named, phase.files, targets));
  PhasePlan from_named = phase;
  from_named.source = named;
  from_named.from_remote = false;
  from_named.copy.symlinks = SymlinkMode::kFollow;
  return send(store, from_named, from_named.files);
}

// Puts the files of `phase` on the remote, in the way the plan chose.
ToolResult<void> put(RemoteStore& store, const PhasePlan& phase) {
  if (!phase.contents.empty()) return send_planned(store, phase);
  if (!phase.copied_from.empty()) return copy_renamed(store, phase);
  if (phase.stage_links) {
    MOSAICOR_ASSIGN_OR_RETURN(const ScratchDir staged, ScratchDir::make());
    MOSAICOR_RETURN_IF_ERROR(make_links(staged.dir(), phase.files, phase.link_targets));
    PhasePlan from_staged = phase;
    from_staged.source = staged.dir();
    return send(store, from_staged, from_staged.files);
  }
  MOSAICOR_RETURN_IF_ERROR(send(store, phase, phase.files));
  return send(store, phase, phase.files_after);
}

}  // namespace

void print_plan(std::string_view heading, const PublishPlan& plan, bool dry_run) {
  if (quiet_output()) return;
  fmt::print("mosaicor-publish: {}\n", heading);
  for (const PhasePlan* phase : plan.phases()) {
    fmt::print("mosaicor-publish:   {}\n", plan_line(*phase));
    if (!verbose_output()) continue;
    for (const auto* files : {&phase->files, &phase->files_after}) {
      for (const std::string& file : *files) fmt::print("mosaicor-publish:     {}\n", file);
    }
  }
  if (dry_run) fmt::print("mosaicor-publish: dry run, nothing sent\n");
  std::fflush(stdout);
}

ToolResult<std::vector<std::string>> missing_files(RemoteStore& remote,
                                                   const FileSizes& files) {
  std::vector<std::string> paths;
  for (const auto& [path, size] : files) paths.push_back(path);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, remote.list_these(paths),
                            [](const ClientError& error) {
                              return ToolError::validation(error.message());
                            });
  FileSizes present;
  for (const ListedFile& file : listed) present.emplace(file.path, file.size);
  std::vector<std::string> missing;
  for (const auto& [path, size] : files) {
    const auto found = present.find(path);
    if (found == present.end() || found->second != size) missing.push_back(path);
  }
  std::ranges::sort(missing);
  return missing;
}

std::string describe_missing(const std::vector<std::string>& missing) {
  if (missing.empty()) return "";
  const bool one = missing.size() == 1;
  return fmt::format("{} file{} the release names {} not on the remote ({}{})", missing.size(),
                     one ? "" : "s", one ? "is" : "are", missing.front(),
                     one ? "" : fmt::format(" and {} more", missing.size() - 1));
}

ToolResult<void> run_phases(RemoteStore& store, const PublishPlan& plan, const Release& release,
                            bool print_sent) {
  for (const PhasePlan* phase : plan.phases()) {
    const auto failed = [&phase](const ToolError& error) {
      return ToolError::validation(phase->failure + error.message());
    };
    if (store.interrupted()) return std::unexpected(failed(ToolError::validation("interrupted")));
    if (phase->file_count() == 0) continue;
    MOSAICOR_RETURN_IF_ERROR(check(store, *phase, release), failed);
    MOSAICOR_RETURN_IF_ERROR(put(store, *phase), failed);
    if (phase->check == PhaseCheck::kNamedFiles) {
      MOSAICOR_RETURN_IF_ERROR(confirm_after_manifest(store, *phase, release));
    }
    if (print_sent && !quiet_output()) {
      fmt::print("mosaicor-publish: sent {}\n", plan_line(*phase));
      std::fflush(stdout);
    }
  }
  return {};
}

}  // namespace mosaicor
