/*
 * Lists, snapshots and checks directory trees for tests. It gives the names of one directory's
 * entries, and a map from every path below a root to a description of what it holds. It also finds
 * the paths below an output root that the output format's layout does not name.
 */
#include "common/testing/tree_snapshot.h"

#include <regex>

#include "common/testing/file_contents.h"

namespace mosaicor {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TreeSnapshot snapshot_tree(const fs::path& root) {
  TreeSnapshot tree;
  // The iterator does not descend into linked directories. Each link is recorded once, and its
  // target's contents are read only when it resolves to a regular file.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    const std::string below = item.path().lexically_relative(root).string();
    if (item.is_symlink()) {
      tree[below] = "link to " + fs::read_symlink(item.path()).string() + ", resolving to " +
                    (fs::is_regular_file(item.path()) ? "file " + read_file(item.path().string())
                                                      : std::string("no file"));
    } else if (item.is_directory()) {
      tree[below] = "directory";
    } else if (!item.is_regular_file()) {
      tree[below] = "neither file, link nor directory";
    } else {
      tree[below] = "file " + read_file(item.path().string());
    }
  }
  return tree;
}

std::vector<std::string> paths_beyond_format(const fs::path& root) {
  // A namespace's slug never starts with a dot, so no dot-file matches.
  static const std::regex listed(
      "manifest\\.json|boot\\.qma|shards|manifest"
      "|shards/[0-9a-f]{64}\\.bin"                        // schema 1
      "|shards/[0-9a-f]{2}(/[0-9a-f]{32}\\.bin)?"         // schema 2 shards
      "|shards/[^./][^/]*(/0x[0-9A-F]{8}\\.bin)?"  // convention links
      "|manifest/[^./][^/]*\\.bin"  // catalogs
      "|packs|packs/[0-9a-f]{32}\\.pack|boot|boot/[0-9a-f]{32}\\.qma"  // schema 3
      "|releases|releases/[0-9]+\\.json");
  std::vector<std::string> beyond;
  std::error_code ec;
  // A missing root, such as the empty path when no --output was given, gives an empty list.
  if (!fs::is_directory(root, ec)) return beyond;
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(root)) {
    const std::string below = item.path().lexically_relative(root).string();
    // regex_match requires the whole relative path to match one of the alternatives.
    if (!std::regex_match(below, listed)) beyond.push_back(below);
  }
  return beyond;
}

}  // namespace mosaicor
