/*
 * Prunes a schema 3 output directory in place. run_prune_local takes the directory's exclusive
 * lock, collects every name that the current manifest.json and the kept earlier releases under
 * releases/ need, and lists the older release files beyond those kept plus every digest-named file
 * in the packs, boot and catalog directories that no kept release names. It unlinks them only with
 * yes, and only after every list is complete. Progress goes to standard output; failures go
 * through fail, which returns exit status 1.
 */
#include "publish/local_prune.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "cli/logging.h"
#include "common/dir_lock.h"
#include "common/file_io.h"
#include "common/quote.h"
#include "manifest/layout.h"
#include "manifest/manifest_v3.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Flushes standard output first so lines already printed appear before the error when both streams
// reach one terminal.
int fail(std::string_view text) {
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", text);
  return 1;
}

// Every name a release needs besides manifest.json.
void add_names(const ManifestV3& m, std::set<std::string>& names) {
  for (const PublishedFile& file : named_files(m)) names.insert(file.url);
}

// The digest-named files of a schema 3 tree, relative to it.
std::vector<std::string> digest_named_files(const fs::path& root) {
  std::vector<std::string> found;
  // A directory that cannot be listed sets error and yields no entries, so an output without one
  // of these directories simply contributes no files.
  for (const std::string_view dir : {layout::kPacksDir, layout::kBootDir, layout::kCatalogDir}) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(root / dir, error)) {
      const std::string relative = fmt::format("{}/{}", dir, item.path().filename().string());
      if (item.is_regular_file() && layout::is_digest_named(relative)) found.push_back(relative);
    }
  }
  // Sorted so the listing prints in a stable order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int run_prune_local(const std::string& dir, uint32_t keep, bool yes) {
  const fs::path root(dir);
  // A bake writes new packs before its manifest names them: never prune
  // under a running bake.
  auto lock = lock_directory(dir, LockMode::kExclusive);
  // Fails both when another bake holds the lock and when taking it fails, naming the failed step
  // in the latter case.
  if (!lock) {
    return fail(lock.error().in_use
                    ? fmt::format("output dir {} is in use by another bake", quoted_form(dir))
                    : fmt::format("{} {}: {}", lock.error().step, quoted_form(dir), lock.error().error.text));
  }
  const std::string manifest_path = (root / layout::kManifest).string();
  auto text = read_whole_file(manifest_path);
  if (!text) return fail(fmt::format("read {}: {}", quoted_form(manifest_path), text.error().text));
  // Without a readable, parseable current manifest nothing is pruned.
  auto current = parse_manifest_v3(*text);
  if (!current) return fail(fmt::format("{}: {}", quoted_form(manifest_path), current.error()));

  // The current release and the newest keep-1 earlier ones stay.
  std::set<std::string> needed;
  add_names(*current, needed);
  // std::greater orders the earlier releases newest first, so the kept ones are the highest
  // numbers below the current release.
  std::map<uint64_t, fs::path, std::greater<>> earlier;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(root / layout::kReleasesDir, error)) {
    const std::string name = item.path().filename().string();
    // Names of 1 to 19 digits plus ".json" fit in uint64_t; stoull stops at the dot, so "42.json"
    // becomes 42.
    if (!std::regex_match(name, std::regex("^[0-9]{1,19}\\.json$"))) continue;
    earlier.emplace(std::stoull(name), item.path());
  }
  std::vector<fs::path> removable;
  // Counts the current release as the first kept: with keep 3, the current one plus the two newest
  // earlier ones stay; with keep 0 or 1 every earlier release is removable.
  uint32_t kept = 1;
  for (const auto& [release, path] : earlier) {
    // Releases numbered at or above the current one are neither kept nor listed for removal.
    if (release >= current->release) continue;
    if (kept < keep) {
      auto old_text = read_whole_file(path.string());
      // A kept release that cannot be read or parsed stops the prune before anything is removed,
      // since its names are unknown.
      auto old = old_text ? parse_manifest_v3(*old_text) : std::unexpected(std::string("unreadable"));
      if (!old) return fail(fmt::format("{}: {}", quoted_form(path.string()),
                                        old_text ? old.error() : old_text.error().text));
      add_names(*old, needed);
      if (verbose_output()) fmt::print("keeping release {} ({})\n", release, quoted_form(path.string()));
      ++kept;
    } else {
      removable.push_back(path);
    }
  }
  for (const std::string& relative : digest_named_files(root)) {
    if (!needed.contains(relative)) removable.push_back(root / relative);
  }
  // Runs only after every kept name is gathered; the first unlink that fails stops the loop, and
  // earlier removals stay done.
  for (const fs::path& path : removable) {
    if (!quiet_output()) fmt::print("{}{}\n", yes ? "removed " : "", quoted_form(path.string()));
    if (yes && ::unlink(path.c_str()) != 0) {
      return fail(fmt::format("remove {}: {}", quoted_form(path.string()), IoError::from_errno(errno).text));
    }
  }
  if (quiet_output()) return 0;
  fmt::print("mosaicor-inspect: {} {} file(s) no kept release names ({} release(s) kept){}\n",
             yes ? "removed" : "found", removable.size(), kept, yes ? "" : "; --yes removes them");
  return 0;
}

}  // namespace mosaicor
