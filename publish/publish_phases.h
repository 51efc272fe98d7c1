#ifndef MOSAICOR_PUBLISH_PUBLISH_PHASES_H_
#define MOSAICOR_PUBLISH_PUBLISH_PHASES_H_

#include <string>
#include <vector>

#include "publish/publish_plan.h"
#include "publish/remote_store.h"
#include "publish/release.h"
#include "cli/tool_error.h"

namespace mosaicor {

// Prints `heading` (after "mosaicor-publish: "), one line per phase of
// `plan` (with -v, each file after it), and for a dry run that nothing is
// sent; with -q nothing.
void print_plan(std::string_view heading, const PublishPlan& plan, bool dry_run);

// Those of `files` that `remote` lacks, or holds with another size, sorted.
ToolResult<std::vector<std::string>> missing_files(RemoteStore& remote,
                                                   const FileSizes& files);

// "2 files the release names are not on the remote (a and 1 more)".
std::string describe_missing(const std::vector<std::string>& missing);

// Sends the phases of `plan` in order, each only after the one before it
// finished without error, and stops at the first failure or interrupt: the
// remote's manifest.json is then still the one it had, and a rerun resumes.
// Local files are checked before they are sent. Prints one line per phase
// sent (unless -q); the error names the phase.
ToolResult<void> run_phases(RemoteStore& store, const PublishPlan& plan, const Release& local,
                            bool print_sent = true);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_PUBLISH_PHASES_H_
