/*
 * Runs the consistency check on an output directory and reports the result. Each problem line goes
 * to standard output. If there are problems, a count follows on standard error and the exit status
 * is 1; otherwise a summary whose fields depend on the manifest schema is printed and the status
 * is 0.
 */
#include <cstdio>

#include <fmt/format.h>

#include "common/src/quote.h"
#include "tools/inspect/check_tree.h"
#include "tools/inspect/commands.h"

namespace mosaicor {

int run_check(const std::string& dir) {
  const TreeCheck check = check_output_tree(dir);
  for (const std::string& line : check.problems) fmt::print("{}\n", line);
  // The problem lines are flushed before the stderr message so that the two streams appear in
  // order when they share a terminal.
  std::fflush(stdout);
  if (!check.problems.empty()) {
    fmt::print(stderr, "mosaicor-inspect: {} problem(s) in {}\n", check.problems.size(),
               quoted_form(dir));
    return 1;
  }
  // Any manifest version other than 1 gets the schema 2 summary, with its namespace and link
  // counts.
  if (check.manifest_version == 1) {
    fmt::print("mosaicor-inspect: {} is consistent: manifest v1, {} resources, {} shard files, "
               "boot pack {} bytes\n",
               quoted_form(dir), check.listed_resources, check.shard_files, check.boot_pack_size);
  } else {
    fmt::print("mosaicor-inspect: {} is consistent: manifest v2, {} namespaces, {} resources, "
               "{} shard files, {} links, boot pack {} bytes\n",
               quoted_form(dir), check.namespaces, check.listed_resources, check.shard_files,
               check.links, check.boot_pack_size);
  }
  return 0;
}

}  // namespace mosaicor
