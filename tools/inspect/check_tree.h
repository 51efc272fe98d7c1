#ifndef MOSAICOR_TOOLS_INSPECT_CHECK_TREE_H_
#define MOSAICOR_TOOLS_INSPECT_CHECK_TREE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace mosaicor {

// What a check of an output directory found.
struct TreeCheck {
  // One line per problem: the quoted path relative to the directory, ": ",
  // and what is wrong with it. Empty when the directory is consistent.
  std::vector<std::string> problems;

  // Counts for the summary of a consistent directory.
  uint32_t manifest_version = 0;
  size_t shard_files = 0;       // shard files found and verified
  size_t listed_resources = 0;  // schema 1 shards members, schema 2 catalog entries
  size_t namespaces = 0;        // schema 2
  size_t links = 0;             // schema 2 convention links verified
  uint64_t boot_pack_size = 0;
};

// Checks a published output directory of either schema against its own
// manifest.json: every shard file's content against its name; every resource
// the manifest or a catalog lists against its shard (present, right size);
// every convention link against its catalog entry and its target; every
// listed namespace for a decodable catalog; and boot.qma against the
// manifest's size and SHA-256. Files the manifest does not describe (left
// by earlier bakes) are checked only for the consistency of their own names
// and targets. Nothing is written.
TreeCheck check_output_tree(const std::string& dir);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_INSPECT_CHECK_TREE_H_
