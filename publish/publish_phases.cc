#include "publish/publish_phases.h"

#include <cstdio>

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "publish/local_output.h"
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

ToolResult<void> verify(const std::string& dir, const PhasePlan& phase, const PublishPlan& plan,
                        const Release& local) {
  if (&phase == &plan.shards) return verify_shards(dir, phase.files);
  if (&phase == &plan.links) return verify_links(dir, phase.files, phase.link_targets);
  if (&phase == &plan.boot_pack) return check_boot_pack_digest(dir, local);
  return {};
}

}  // namespace

ToolResult<void> run_phases(const Rclone& rclone, const PublishPlan& plan, const Release& local,
                            LinksMode links) {
  for (const PhasePlan* phase : plan.phases()) {
    if (Rclone::interrupted()) return std::unexpected(phase_error(*phase, "interrupted"));
    if (phase->file_count() == 0) continue;
    MOSAICOR_RETURN_IF_ERROR(verify(phase->source, *phase, plan, local),
                    [&](const ToolError& error) { return phase_error(*phase, error.message()); });
    // rclone names a symbolic link it keeps "{name}.rclonelink".
    const std::string_view suffix =
        phase == &plan.links && links == LinksMode::kKeep ? kRcloneLinkSuffix : "";
    MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files, suffix));
    MOSAICOR_RETURN_IF_ERROR(send(rclone, *phase, phase->files_after, suffix));
    fmt::print("mosaicor-publish: sent {}\n", plan_line(*phase));
    std::fflush(stdout);
  }
  return {};
}

}  // namespace mosaicor
