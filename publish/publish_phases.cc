#include "publish/publish_phases.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "publish/local_output.h"
#include "publish/rclone_transport.h"
#include "publish/remote_path.h"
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

// Sends each file of `phase` from the bytes the plan was made with, not from
// the output directory, which may have changed since it was read.
ToolResult<void> send_planned(const Rclone& rclone, const PhasePlan& phase, const Release& local) {
  for (const std::string& file : phase.files) {
    const ReleaseCatalog* catalog = nullptr;
    for (const ReleaseCatalog& c : local.catalogs) {
      if (c.path == file) catalog = &c;
    }
    const std::string& bytes = catalog != nullptr ? catalog->bytes : local.manifest_text;
    std::vector<std::string> args = {"rcat"};
    args.insert(args.end(), phase.rclone_flags.begin(), phase.rclone_flags.end());
    const RcloneResult result = rclone.run(
        {.args = std::move(args), .paths = {remote_join(phase.destination, file)}, .input = bytes});
    if (result.status != 0 || Rclone::interrupted()) {
      return std::unexpected(phase_error(phase, describe_failure("rcat", result)));
    }
  }
  return {};
}

// Confirms, by listing just those names, that every shard `local` names is
// on the remote: a prune running meanwhile may have deleted some.
ToolResult<void> confirm_shards(const Rclone& rclone, const PhasePlan& phase,
                                const Release& local) {
  std::vector<std::string> shards;
  for (const auto& [path, size] : local.shards) shards.push_back(path);
  RcloneTransport remote(rclone, phase.destination);
  MOSAICOR_ASSIGN_OR_RETURN(const std::vector<ListedFile> listed, remote.list_these(shards),
                            [&phase](const ClientError& error) {
                              return phase_error(phase, error.message());
                            });
  std::unordered_set<std::string> present;
  for (const ListedFile& file : listed) present.insert(file.path);
  std::vector<std::string> missing;
  for (const auto& [path, size] : local.shards) {
    if (!present.contains(path)) missing.push_back(path);
  }
  if (missing.empty()) return {};
  std::ranges::sort(missing);
  return std::unexpected(phase_error(
      phase, fmt::format("{} shard{} the release names {} not on the remote ({}{}); manifest.json "
                         "was not sent",
                         missing.size(), missing.size() == 1 ? "" : "s",
                         missing.size() == 1 ? "is" : "are", missing.front(),
                         missing.size() == 1 ? "" : fmt::format(" and {} more", missing.size() - 1))));
}

ToolResult<void> verify(const std::string& dir, const PhasePlan& phase, const PublishPlan& plan,
                        const Release& local) {
  if (&phase == &plan.shards) return verify_shards(dir, phase.files);
  if (&phase == &plan.links) return verify_links(dir, phase.files, phase.link_targets);
  if (&phase == &plan.boot_pack) return check_boot_pack_digest(dir, local);
  return {};
}

}  // namespace

ToolResult<void> run_phases(const Rclone& rclone, const PublishPlan& plan, const Release& local,
                            LinksMode links, bool print_sent) {
  for (const PhasePlan* phase : plan.phases()) {
    if (Rclone::interrupted()) return std::unexpected(phase_error(*phase, "interrupted"));
    if (phase->file_count() == 0) continue;
    MOSAICOR_RETURN_IF_ERROR(verify(phase->source, *phase, plan, local),
                    [&](const ToolError& error) { return phase_error(*phase, error.message()); });
    // rclone names a symbolic link it keeps "{name}.rclonelink".
    const std::string_view suffix =
        phase == &plan.links && links == LinksMode::kKeep ? kRcloneLinkSuffix : "";
    if (phase == &plan.catalogs || phase == &plan.manifest) {
      if (phase == &plan.manifest) MOSAICOR_RETURN_IF_ERROR(confirm_shards(rclone, *phase, local));
      MOSAICOR_RETURN_IF_ERROR(send_planned(rclone, *phase, local));
    } else {
      MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files, suffix));
      MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files_after, suffix));
    }
    if (print_sent) {
      fmt::print("mosaicor-publish: sent {}\n", plan_line(*phase));
      std::fflush(stdout);
    }
  }
  return {};
}

}  // namespace mosaicor
