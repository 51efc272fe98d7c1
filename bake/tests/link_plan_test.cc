// Which links of a directory are unchanged, missing or replaced, and how the
// replaced ones get switched in.
#include "bake/link_plan.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

using Kind = FoundEntry;

// Builds `count` wanted links, where link i is named "0x" followed by i in decimal plus ".bin",
// and targets "../aa/" followed by i. For count 3 that gives 0x0.bin, 0x1.bin and 0x2.bin. The
// names only need to differ from one another.
std::vector<LinkSpec> wanted_links(size_t count) {
  std::vector<LinkSpec> links;
  for (size_t i = 0; i < count; ++i) {
    links.push_back(LinkSpec{"0x" + std::to_string(i) + ".bin", "../aa/" + std::to_string(i)});
  }
  return links;
}

// Every wanted link found in place.
std::vector<FoundEntry> found_right(const std::vector<LinkSpec>& links) {
  std::vector<FoundEntry> found;
  // Each case then overwrites only the indexes it lists, so every other link counts as unchanged.
  found.assign(links.size(), Kind::kWantedLink);
  return found;
}

TEST(LinkPlanTest, ClassifiesEachLinkAndChoosesTheStrategy) {
  struct Case {
    const char* name;
    size_t links;
    // Pairs of an index into the links and what is found at that name instead of the wanted link.
    std::vector<std::pair<size_t, FoundEntry>> changes;
    // How many one-by-one renames the run may still spend; kLinkSwitches is the budget the cases
    // use when it plays no part.
    size_t switches_left;
    size_t unchanged, missing, replaced;
    LinkStrategy strategy;
  };
  // Missing links do not draw on the switch budget: three are missing with none left, and the
  // strategy is still one by one. Two replaced out of 128 stay one by one, three out of 128
  // rebuild the directory. A single replaced link goes one by one with one switch left and
  // rebuilds with none.
  const Case cases[] = {
      {"all right", 4, {}, kLinkSwitches, 4, 0, 0, LinkStrategy::kOneByOne},
      {"missing ones are made in place whatever their number", 4,
       {{0, Kind::kNothing}, {1, Kind::kNothing}, {2, Kind::kNothing}}, 0, 1, 3, 0, LinkStrategy::kOneByOne},
      {"other target and a file are replaced", 128,
       {{3, Kind::kOtherLink}, {9, Kind::kFile}}, kLinkSwitches, 126, 0, 2,
       LinkStrategy::kOneByOne},
      {"more than one in the ratio rebuilds the directory", 128,
       {{0, Kind::kFile}, {1, Kind::kFile}, {2, Kind::kFile}}, kLinkSwitches,
       125, 0, 3, LinkStrategy::kRebuildDir},
      {"the run's switches used up rebuilds the directory", 128,
       {{5, Kind::kOtherLink}}, 0, 127, 0, 1, LinkStrategy::kRebuildDir},
      {"exactly the switches left go one by one", 128,
       {{5, Kind::kOtherLink}}, 1, 127, 0, 1, LinkStrategy::kOneByOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LinkSpec> links = wanted_links(c.links);
    std::vector<FoundEntry> found = found_right(links);
    for (const auto& [at, entry] : c.changes) found[at] = entry;
    const auto plan = plan_links(links, found, c.switches_left);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->unchanged, c.unchanged);
    EXPECT_EQ(plan->missing.size(), c.missing);
    EXPECT_EQ(plan->replaced.size(), c.replaced);
    EXPECT_EQ(plan->strategy, c.strategy);
  }
}

TEST(LinkPlanTest, ADirectoryOrDeviceAtALinkNameIsRefusedWithItsIndex) {
  const std::vector<LinkSpec> links = wanted_links(3);
  // A directory at a link name gives EISDIR and any other non-link, non-file entry gives EINVAL.
  // Both report index 2, the position of the offending link.
  for (const auto& [kind, code] : {std::pair{Kind::kDirectory, EISDIR}, {Kind::kOther, EINVAL}}) {
    std::vector<FoundEntry> found = found_right(links);
    found[2] = kind;
    const auto plan = plan_links(links, found, kLinkSwitches);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().link, 2u);
    EXPECT_EQ(plan.error().error.code, code);
  }
}

}  // namespace
}  // namespace mosaicor
