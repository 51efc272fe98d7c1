#ifndef MOSAICOR_INSPECT_CHECK_TREE_H_
#define MOSAICOR_INSPECT_CHECK_TREE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/read_limits.h"
#include "client/transport.h"
#include "client/trusted_manifest.h"

namespace mosaicor {

// What a check of a published tree found.
struct TreeCheck {
  // One line per problem: the quoted location (the path relative to a
  // directory, or the URL), ": ", and what is wrong with it. Empty when the
  // tree is consistent.
  std::vector<std::string> problems;
  // What the server's caching headers would do wrong, one line per kind;
  // they do not make the tree inconsistent.
  std::vector<std::string> warnings;
  // Set when a file is larger than a reader accepts, or when the deadline
  // passed: the check stopped there.
  std::optional<std::string> error;

  // Counts for the summary of a consistent tree.
  uint32_t manifest_version = 0;
  size_t shard_files = 0;       // shard files fetched and verified
  size_t listed_resources = 0;  // schema 1 shards members, schema 2 catalog entries
  size_t namespaces = 0;        // schema 2
  size_t convention_paths = 0;  // schema 2 convention paths verified, links or copies
  uint64_t boot_pack_size = 0;
  uint64_t release = 0;  // schema 3
  size_t packs = 0;      // schema 3
  // The signed payload, when the manifest's signatures were checked.
  std::optional<SignedManifest> signed_release;
};

struct CheckOptions {
  // Check only this many shards and this many convention paths, chosen at
  // random with `seed`.
  std::optional<size_t> sample;
  uint64_t seed = 0;
  // Name files by the transport's locations (URLs) rather than by their
  // paths relative to the tree.
  bool name_by_location = false;
  // The most bytes a catalog may hold.
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
  // Which channel's manifest is checked, and how it is trusted.
  TrustSettings trust;
  // How long the whole check may take; by default, kCheckTimeBase and
  // kCheckTimePerGiB for each GiB of files the manifest lists.
  std::optional<std::chrono::seconds> deadline;
};

// The default deadline: reading the manifest and the catalogs, then about
// 6 MB/s, well below what an origin that serves clients must give.
inline constexpr std::chrono::seconds kCheckTimeBase{120};
inline constexpr std::chrono::seconds kCheckTimePerGiB{180};

// Without a deadline in `options`, gives the check time for `bytes` more
// bytes of listed files, at kCheckTimePerGiB.
void allow_time_for(Transport& transport, const CheckOptions& options, uint64_t bytes);

// Checks a published tree of either schema against its own manifest.json,
// through `transport`, the way a client sees it: the manifest parses; every
// listed namespace has a sound catalog; every shard the manifest or a
// catalog names holds bytes of its name's digest and of the listed size;
// every convention path delivers its resource's bytes, as a link to the
// shard (where the transport sees links) or as a copy; and boot.qma has the
// manifest's size and SHA-256. Where the transport can list (a directory),
// files the manifest does not describe, left by earlier bakes, are checked
// for the consistency of their own names and targets. Nothing is written.
TreeCheck check_tree(Transport& transport, const CheckOptions& options);

// The indexes of `count` items: all of them, or `sample` chosen with `random`.
std::vector<size_t> pick_sample(size_t count, std::optional<size_t> sample, std::mt19937_64& random);

}  // namespace mosaicor

#endif  // MOSAICOR_INSPECT_CHECK_TREE_H_
