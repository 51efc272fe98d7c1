#ifndef MOSAICOR_BAKE_LINK_PLAN_H_
#define MOSAICOR_BAKE_LINK_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace mosaicor {

// One convention link: its name within its directory and its target.
struct LinkSpec {
  std::string name;
  std::string target;
};

// What stands at a link's name before the bake touches it. One byte per
// link: a directory of the full world holds hundreds of thousands.
enum class FoundEntry : uint8_t {
  kNothing,
  kWantedLink,  // a link with the wanted target
  kOtherLink,
  kFile,
  kDirectory,
  kOther,
};

// How the links of one directory that must change get switched in with the
// manifest.
enum class LinkStrategy {
  // Each changed link is made aside and exchanged with the old one.
  kOneByOne,
  // The directory is rebuilt aside and swapped in whole.
  kRebuildDir,
};

// What a link directory needs, decided from what stands in it.
struct LinkPlan {
  size_t unchanged = 0;
  // Indexes into the wanted links: missing ones, made at once, and ones
  // something else stands at, switched with the manifest.
  std::vector<size_t> missing;
  std::vector<size_t> replaced;
  LinkStrategy strategy = LinkStrategy::kOneByOne;
};

// Compares each wanted link with what was found at its name (`found[i]` for
// `links[i]`) and chooses the strategy: one by one while the changed links
// are at most `switches_left` and at most one in kLinkSwitchRatio of the
// directory's links. A directory at a link's name is EISDIR; anything but a
// file, link or nothing is unexpected_file_type(); the failure carries the
// index of the link.
struct LinkPlanError {
  size_t link;
  IoError error;
};
std::expected<LinkPlan, LinkPlanError> plan_links(std::span<const LinkSpec> links,
                                                  std::span<const FoundEntry> found,
                                                  size_t switches_left);

// Changed links are switched in one by one, each a rename between the
// first switch and the manifest's (about 10 us each), only where that saves
// much: in a directory whose links change by at most one in this many, and
// up to kLinkSwitches per run, which bounds the window to tens of
// milliseconds. Elsewhere the directory is rebuilt aside and swapped whole:
// one rename in the window, but a new entry for each of its links.
inline constexpr size_t kLinkSwitchRatio = 64;
inline constexpr size_t kLinkSwitches = 4096;

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_LINK_PLAN_H_
