#include "publish/publish_phases.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "publish/local_output.h"
#include "publish/remote_path.h"
#include "cli/progress.h"

namespace mosaicor {

namespace {

ToolError phase_error(const PhasePlan& phase, const std::string& what) {
  return ToolError::validation(fmt::format("{} phase failed: {}", phase.name, what));
}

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

// Copies each of `phase.copied_from` to its name in `files`, within the
// remote (server-side where the remote can).
ToolResult<void> copy_each(RemoteStore& store, const PhasePlan& phase) {
  for (size_t i = 0; i < phase.files.size(); ++i) {
    MOSAICOR_RETURN_IF_ERROR(store.copy_file(remote_join(phase.source, phase.copied_from[i]),
                                             phase.destination + phase.files[i], phase.copy));
  }
  return {};
}

// Sends each file of `phase` from the bytes the plan was made with, not from
// the output directory, which may have changed since it was read.
ToolResult<void> send_planned(RemoteStore& store, const PhasePlan& phase) {
  for (size_t i = 0; i < phase.files.size(); ++i) {
    MOSAICOR_RETURN_IF_ERROR(
        store.write(phase.destination + phase.files[i], phase.contents[i], phase.copy));
  }
  return {};
}

// Confirms, by listing just those names, that every file `release` names
// is on the remote with its size: a prune running meanwhile may have
// deleted some.
ToolResult<void> confirm_named_files(RemoteStore& store, const PhasePlan& phase,
                                     const Release& release) {
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                            missing_files(store, release.named_files()),
                            [&phase](const ToolError& error) {
                              return phase_error(phase, error.message());
                            });
  if (missing.empty()) return {};
  return std::unexpected(phase_error(
      phase, fmt::format("{}; manifest.json was not sent", describe_missing(missing))));
}

ToolResult<void> verify(const std::string& dir, const PhasePlan& phase, const PublishPlan& plan,
                        const Release& local) {
  if (&phase == &plan.content) return verify_shards(dir, phase.files);
  if (&phase == &plan.links) return verify_links(dir, phase.files, phase.link_targets);
  if (&phase == &plan.boot_pack) return check_boot_pack_digest(dir, local);
  return {};
}

}  // namespace

void print_plan(std::string_view heading, const PublishPlan& plan, bool dry_run) {
  fmt::print("mosaicor-publish: {}\n", heading);
  for (const PhasePlan* phase : plan.phases()) {
    fmt::print("mosaicor-publish:   {}\n", plan_line(*phase));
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

ToolResult<void> run_phases(RemoteStore& store, const PublishPlan& plan, const Release& local,
                            bool print_sent) {
  for (const PhasePlan* phase : plan.phases()) {
    if (store.interrupted()) return std::unexpected(phase_error(*phase, "interrupted"));
    if (phase->file_count() == 0) continue;
    const auto failed = [&phase](const ToolError& error) {
      return phase_error(*phase, error.message());
    };
    if (plan.from_output_dir) {
      MOSAICOR_RETURN_IF_ERROR(verify(phase->source, *phase, plan, local), failed);
    }
    if (!phase->contents.empty()) {
      if (phase == &plan.manifest) {
        MOSAICOR_RETURN_IF_ERROR(confirm_named_files(store, *phase, local));
      }
      MOSAICOR_RETURN_IF_ERROR(send_planned(store, *phase), failed);
    } else if (!phase->copied_from.empty()) {
      MOSAICOR_RETURN_IF_ERROR(copy_each(store, *phase), failed);
    } else {
      MOSAICOR_RETURN_IF_ERROR(send(store, *phase, phase->files), failed);
      MOSAICOR_RETURN_IF_ERROR(send(store, *phase, phase->files_after), failed);
    }
    if (print_sent) {
      fmt::print("mosaicor-publish: sent {}\n", plan_line(*phase));
      std::fflush(stdout);
    }
  }
  return {};
}

}  // namespace mosaicor
