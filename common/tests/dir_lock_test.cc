/*
 * Tests lock_directory: shared locks can be held together but each excludes an exclusive one, and
 * the reverse. A directory that cannot be opened fails at the "open" step and is not reported as
 * in use.
 */
#include "common/dir_lock.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace mosaicor {
namespace {

TEST(DirLockTest, SharedHoldersExcludeAnExclusiveOneAndTheReverse) {
  TempDir dir;
  const std::string path = dir.path().string();
  {
    auto first = lock_directory(path, LockMode::kShared);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(lock_directory(path, LockMode::kShared).has_value());
    auto exclusive = lock_directory(path, LockMode::kExclusive);
    ASSERT_FALSE(exclusive.has_value());
    EXPECT_TRUE(exclusive.error().in_use);
  }
  // Both shared locks went out of scope with the block, and this test requires that to release
  // them, so an exclusive lock now succeeds.
  auto exclusive = lock_directory(path, LockMode::kExclusive);
  ASSERT_TRUE(exclusive.has_value());
  auto shared = lock_directory(path, LockMode::kShared);
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shared.error().in_use);
  EXPECT_STREQ(shared.error().step, "lock");
}

TEST(DirLockTest, AMissingDirectoryFailsToOpen) {
  TempDir dir;
  auto lock = lock_directory(dir.file("missing"), LockMode::kExclusive);
  ASSERT_FALSE(lock.has_value());
  EXPECT_FALSE(lock.error().in_use);
  EXPECT_STREQ(lock.error().step, "open");
  EXPECT_EQ(lock.error().error.code, ENOENT);
}

}  // namespace
}  // namespace mosaicor
