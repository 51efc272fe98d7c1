/*
 * Sorts each wanted link of one directory by what already stands at its name, then picks how the
 * changed ones get switched in. plan_links only reads its two spans and touches nothing on disk.
 */
#include "bake/link_plan.h"

#include <cerrno>

#include "common/dir_ops.h"

namespace mosaicor {

std::expected<LinkPlan, LinkPlanError> plan_links(std::span<const LinkSpec> links,
                                                  std::span<const FoundEntry> found,
                                                  size_t switches_left) {
  LinkPlan plan;
  for (size_t i = 0; i < links.size(); ++i) {
    // `found` is indexed by the link's position, so it must be at least as long as `links`. The
    // first directory or unknown entry ends the plan with that link's index; links after it are
    // not looked at.
    switch (found[i]) {
      case FoundEntry::kNothing:
        plan.missing.push_back(i);
        break;
      case FoundEntry::kWantedLink:
        ++plan.unchanged;
        break;
      case FoundEntry::kOtherLink:
      case FoundEntry::kFile:
        plan.replaced.push_back(i);
        break;
      case FoundEntry::kDirectory:
        return std::unexpected(LinkPlanError{i, IoError::from_errno(EISDIR)});
      case FoundEntry::kOther:
        return std::unexpected(LinkPlanError{i, unexpected_file_type()});
    }
  }
  // Only replaced links count as changed, since missing ones are made at once. With 10,000 links,
  // 156 replaced is one by one (156 × 64 = 9,984) and 157 is not; either way the count must also
  // be within switches_left.
  const size_t changed = plan.replaced.size();
  plan.strategy = changed <= switches_left && changed * kLinkSwitchRatio <= links.size()
                      ? LinkStrategy::kOneByOne
                      : LinkStrategy::kRebuildDir;
  return plan;
}

}  // namespace mosaicor
