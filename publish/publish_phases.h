#ifndef MOSAICOR_PUBLISH_PUBLISH_PHASES_H_
#define MOSAICOR_PUBLISH_PUBLISH_PHASES_H_

#include <string>

#include "publish/publish_plan.h"
#include "publish/rclone.h"
#include "publish/release.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Sends the phases of `plan` in order, each only after the one before it
// finished without error, and stops at the first failure or interrupt: the
// remote's manifest.json is then still the one it had, and a rerun resumes.
// Local files are checked before they are sent. Prints one line per phase
// sent; the error names the phase.
ToolResult<void> run_phases(const Rclone& rclone, const PublishPlan& plan, const Release& local,
                            LinksMode links, bool print_sent = true);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PUBLISH_PHASES_H_
