#include "inspect/cache_rules.h"

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

TEST(CacheRulesTest, JudgesHeadersByRule) {
  struct Case {
    const char* header;
    bool immutable_ok;
    bool mutable_ok;
  };
  const Case cases[] = {
      {"public, max-age=31536000, immutable", true, false},
      {"Public,MAX-AGE=2592000,Immutable", true, false},
      {"immutable", false, false},                   // no max-age: kept only heuristically
      {"public, max-age=600, immutable", false, false},
      {"max-age=31536000, immutable, no-cache", false, true},
      {"public, max-age=31536000", false, false},
      {"no-cache", false, true},
      {"no-store", false, true},
      {"max-age=0", false, true},
      {"max-age=0, immutable", false, false},
      {"max-age=x", false, false},
      {"", false, false},                            // no header: CDNs guess from Last-Modified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(follows_cache_rule(c.header, CacheRule::kImmutable), c.immutable_ok);
    EXPECT_EQ(follows_cache_rule(c.header, CacheRule::kMutable), c.mutable_ok);
  }
}

TEST(CacheRulesTest, ReportsOneLinePerRuleWithTheFirstExample) {
  CacheReport report;
  report.see("http://o/shards/ab/1.bin", "no-cache", CacheRule::kImmutable);
  report.see("http://o/shards/ab/2.bin", "", CacheRule::kImmutable);
  report.see("http://o/manifest.json", "no-cache", CacheRule::kMutable);
  report.see("http://o/boot.qma", "", CacheRule::kMutable);
  EXPECT_EQ(report.lines(),
            (std::vector<std::string>{
                "2 content-addressed shard(s) are not cached for good (\"http://o/shards/ab/1.bin\" "
                "is served with Cache-Control \"no-cache\"); they should be \"public, "
                "max-age=31536000, immutable\"",
                "1 file(s) whose names stay while their bytes change may be cached "
                "(\"http://o/boot.qma\" is served without Cache-Control); they should be "
                "\"no-cache\""}));
}

}  // namespace
}  // namespace mosaicor
