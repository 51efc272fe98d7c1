#ifndef MOSAICOR_COMMON_TESTING_TREE_SNAPSHOT_H_
#define MOSAICOR_COMMON_TESTING_TREE_SNAPSHOT_H_

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mosaicor {

// The names of a directory's entries.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Every file, link and directory below a root by its path relative to it,
// described so that two snapshots agree only when the bytes, the link targets
// and what each link resolves to agree.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshot_tree(const std::filesystem::path& root);

// The paths below a bake's output directory that no schema's layout lists
// (manifest.json, boot.qma, shards by digest, namespace catalogs and
// convention links, and their directories): a state file, a temporary or
// anything else a finished run must not leave there. Empty for a directory
// that does not exist.
std::vector<std::string> paths_beyond_format(const std::filesystem::path& root);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_TREE_SNAPSHOT_H_
