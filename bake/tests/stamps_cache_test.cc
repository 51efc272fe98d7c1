// Where re-bake stamps are kept: the cache directory the environment names,
// one whole entry per output directory, and a bounded cache.
#include "bake/stamps_cache.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for the scope of a test case.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StampsCacheTest, TheEnvironmentNamesTheCacheOrTurnsItOff) {
  struct Case {
    const char* cache;
    const char* xdg;
    const char* home;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {"/c", "/x", "/h", "/c"},
      {"", "/x", "/h", std::nullopt},
      {nullptr, "/x", "/h", "/x/mosaicor"},
      {nullptr, "", "/h", "/h/.cache/mosaicor"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedVariable cache("MOSAICOR_CACHE_DIR", c.cache);
    ScopedVariable xdg("XDG_CACHE_HOME", c.xdg);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(cache_dir_from_environment(), c.dir)
        << (c.cache ? c.cache : "-") << " " << (c.xdg ? c.xdg : "-") << " "
        << (c.home ? c.home : "-");
  }
}

StampsCache cache_for(const std::string& cache_dir, const fs::path& output) {
  fs::create_directories(output);
  struct stat st {};
  EXPECT_EQ(::stat(output.c_str(), &st), 0);
  return StampsCache(cache_dir, output.string(), st);
}

TEST(StampsCacheTest, EntriesBelongToOneDirectoryAndTheCacheStaysSmall) {
  TempDir tmp;
  const std::string dir = tmp.file("cache");
  const std::vector<uint8_t> stamps = {1, 2, 3};

  const StampsCache first = cache_for(dir, tmp.path() / "out0");
  EXPECT_EQ(first.load(), std::nullopt);
  first.save(stamps);
  EXPECT_EQ(first.load(), stamps);

  // The entry of a directory that is gone goes at the next save; then the
  // least recently used go once there are too many.
  fs::remove(tmp.path() / "out0");
  std::vector<StampsCache> caches;
  for (size_t i = 1; i <= kCacheEntries + 1; ++i) {
    caches.push_back(cache_for(dir, tmp.path() / ("out" + std::to_string(i))));
    caches.back().save(stamps);
    if (i == 1) {
      EXPECT_EQ(names_in(dir).size(), 1u);
    }
    const struct timespec pause = {0, 20'000'000};
    ::nanosleep(&pause, nullptr);
  }
  EXPECT_EQ(names_in(dir).size(), kCacheEntries);
  EXPECT_EQ(caches.front().load(), std::nullopt);
  EXPECT_EQ(caches.back().load(), stamps);
}

}  // namespace
}  // namespace mosaicor
