#include "publish/publish_phases.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "publish/local_output.h"
#include "publish/rclone_transport.h"
#include "publish/remote_path.h"
#include "cli/logging.h"
#include "cli/progress.h"

namespace mosaicor {

namespace {

ToolError phase_error(const PhasePlan& phase, const std::string& what) {
  return ToolError::validation(fmt::format("{} phase failed: {}", phase.name, what));
}

ToolResult<void> send(const Rclone& rclone, const PhasePlan& phase,
                      const std::vector<std::string>& files, std::string_view list_suffix) {
  if (files.empty()) return {};
  std::string list;
  for (const std::string& file : files) list += fmt::format("{}{}\n", file, list_suffix);
  std::vector<std::string> args = {"copy", "--files-from-raw", "-", "--no-traverse"};
  args.insert(args.end(), phase.rclone_flags.begin(), phase.rclone_flags.end());
  Progress progress(phase.name, phase.bytes);
  uint64_t reported = 0;
  const RcloneResult result = rclone.run({
      .args = std::move(args),
      .paths = {phase.source, phase.destination},
      .input = std::move(list),
      .on_bytes =
          [&](uint64_t bytes) {
            if (bytes > reported) progress.advance(bytes - reported);
            reported = std::max(reported, bytes);
          },
  });
  if (result.status != 0 || Rclone::interrupted()) {
    return std::unexpected(phase_error(phase, describe_failure("copy", result)));
  }
  return {};
}

// Copies each of `phase.copied_from` to its name in `files`, within the
// remote (server-side where the remote can).
ToolResult<void> copy_each(const Rclone& rclone, const PhasePlan& phase) {
  for (size_t i = 0; i < phase.files.size(); ++i) {
    std::vector<std::string> args = {"copyto"};
    args.insert(args.end(), phase.rclone_flags.begin(), phase.rclone_flags.end());
    const RcloneResult result =
        rclone.run({.args = std::move(args),
                    .paths = {remote_join(phase.source, phase.copied_from[i]),
                              remote_join(phase.destination, phase.files[i])}});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(phase_error(phase, describe_failure("copyto", result)));
    }
  }
  return {};
}

// Sends each file of `phase` from the bytes the plan was made with, not from
// the output directory, which may have changed since it was read.
ToolResult<void> send_planned(const Rclone& rclone, const PhasePlan& phase) {
  for (size_t i = 0; i < phase.files.size(); ++i) {
    std::vector<std::string> args = {"rcat"};
    args.insert(args.end(), phase.rclone_flags.begin(), phase.rclone_flags.end());
    const RcloneResult result =
        rclone.run({.args = std::move(args),
                    .paths = {remote_join(phase.destination, phase.files[i])},
                    .input = phase.contents[i]});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(phase_error(phase, describe_failure("rcat", result)));
    }
  }
  return {};
}

// Confirms, by listing just those names, that every file `release` names
// is on the remote with its size: a prune running meanwhile may have
// deleted some.
ToolResult<void> confirm_named_files(const Rclone& rclone, const PhasePlan& phase,
                                     const Release& release) {
  RcloneTransport remote(rclone, phase.destination);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<std::string> missing,
                            missing_files(remote, release.named_files()),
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
  if (quiet_output()) return;
  fmt::print("mosaicor-publish: {}\n", heading);
  for (const PhasePlan* phase : plan.phases()) {
    fmt::print("mosaicor-publish:   {}\n", plan_line(*phase));
    if (!dry_run || !verbose_output()) continue;
    for (const auto* files : {&phase->files, &phase->files_after}) {
      for (const std::string& file : *files) fmt::print("mosaicor-publish:     {}\n", file);
    }
  }
  if (dry_run) fmt::print("mosaicor-publish: dry run, nothing sent\n");
  std::fflush(stdout);
}

ToolResult<std::vector<std::string>> missing_files(RcloneTransport& remote,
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

ToolResult<void> run_phases(const Rclone& rclone, const PublishPlan& plan, const Release& local,
                            LinksMode links, bool print_sent) {
  for (const PhasePlan* phase : plan.phases()) {
    if (Rclone::interrupted()) return std::unexpected(phase_error(*phase, "interrupted"));
    if (phase->file_count() == 0) continue;
    if (plan.from_output_dir) {
      MOSAICOR_RETURN_IF_ERROR(verify(phase->source, *phase, plan, local),
                      [&](const ToolError& error) { return phase_error(*phase, error.message()); });
    }
    // rclone names a symbolic link it keeps "{name}.rclonelink".
    const std::string_view suffix =
        phase == &plan.links && links == LinksMode::kKeep ? kRcloneLinkSuffix : "";
    if (!phase->contents.empty()) {
      if (phase == &plan.manifest) {
        MOSAICOR_RETURN_IF_ERROR(confirm_named_files(rclone, *phase, local));
      }
      MOSAICOR_RETURN_IF_ERROR(send_planned(rclone, *phase));
    } else if (!phase->copied_from.empty()) {
      MOSAICOR_RETURN_IF_ERROR(copy_each(rclone, *phase));
    } else {
      MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files, suffix));
      MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files_after, suffix));
    }
    if (print_sent && !quiet_output()) {
      fmt::print("mosaicor-publish: sent {}\n", plan_line(*phase));
      std::fflush(stdout);
    }
  }
  return {};
}

}  // namespace mosaicor
