/*
 * Serves a Transport from the in-memory map of paths to bytes. fetch looks up one exact path and
 * refuses files larger than the cap. Both listings walk the sorted map from the first key at or
 * after the directory prefix, and stop at the first key that no longer starts with it.
 */
#include "client/memory_transport.h"

#include <set>

namespace mosaicor {
namespace {

// "dir/" for "dir", "" for the root.
std::string as_prefix(std::string_view dir) {
  // An empty dir is the root, whose prefix "" matches every path; a trailing slash is kept as it
  // is, so "dir/" does not become "dir//".
  if (dir.empty() || dir.ends_with('/')) return std::string(dir);
  return std::string(dir) + "/";
}

}  // namespace

ClientResult<FetchedFile> MemoryTransport::fetch(std::string_view relative, uint64_t max_bytes) {
  const auto found = files_.find(relative);
  if (found == files_.end()) {
    return std::unexpected(ClientError::unreadable(relative, "not found", true));
  }
  if (found->second.bytes.size() > max_bytes) {
    return std::unexpected(ClientError::too_large(relative, max_bytes));
  }
  return FetchedFile{found->second.bytes, std::nullopt};
}

std::optional<std::vector<std::string>> MemoryTransport::list(std::string_view relative) {
  const std::string prefix = as_prefix(relative);
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    // Keeps only the first component below the prefix, so under "a/" both "a/b/c" and "a/b/d" give
    // "b", which the set lists once.
    names.emplace(rest.substr(0, rest.find('/')));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

ClientResult<std::vector<ListedFile>> MemoryTransport::list_files(std::string_view relative) {
  const std::string prefix = as_prefix(relative);
  std::vector<ListedFile> listed;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
       ++it) {
    listed.push_back({it->first, it->second.bytes.size(), it->second.modified});
  }
  return listed;
}

}  // namespace mosaicor
