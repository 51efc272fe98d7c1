/*
 * Tests publish_file_durably, which writes bytes to a named file in a directory by way of a
 * temporary that is renamed into place, and sync_file_system. Each test runs in a fresh TempDir.
 * The fixture's helpers write, read and list that directory, so a test can check that a failure
 * leaves the earlier contents and no leftover temporary. Errors come back as IoError values built
 * from the errno that caused them.
 */
#include "manifest/src/publish.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/src/file_io.h"
#include "common/testing/temp_dir.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// This views the string's bytes without copying them, so the string must outlive the span.
std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class PublishTest : public ::testing::Test {
 protected:
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << content;
  }
  std::string read_file(const std::string& name) {
    auto content = read_whole_file((fs::path(dir_) / name).string());
    EXPECT_TRUE(content.has_value());
    return content.value_or("");
  }
  std::set<std::string> listing() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  TempDir tmp_;
  // It is initialised after tmp_ because it is declared after it, so the directory already exists.
  std::string dir_ = tmp_.path().string();
};

TEST_F(PublishTest, CreatesAndReplacesTheFile) {
  ASSERT_TRUE(publish_file_durably(dir_, "manifest.json", as_bytes("first")).has_value());
  EXPECT_EQ(read_file("manifest.json"), "first");

  // A umask of 022 makes the expected 0644 hold whatever mask the test runner has. The old mask is
  // restored straight after the call.
  const mode_t previous_mask = ::umask(022);
  const auto replaced = publish_file_durably(dir_, "manifest.json", as_bytes("{\n}"));
  ::umask(previous_mask);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(read_file("manifest.json"), "{\n}");
  // Published files must be readable by the server, like any created file.
  EXPECT_EQ(fs::status(fs::path(dir_) / "manifest.json").permissions(),
            fs::perms(0644));
  // Only the published file remains, so the temporary was renamed and not left behind.
  EXPECT_EQ(listing(), std::set<std::string>{"manifest.json"});
}

TEST_F(PublishTest, FailedWriteLeavesThePreviousFile) {
  write_file("manifest.json", "previous contents");
  // A file-size limit makes the write fail after the temporary exists.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going over the size limit makes the write fail with EFBIG instead of
  // killing the process.
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The limit is four bytes, below the 14 bytes being written. The earlier file was written before
  // the limit was set.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto published = publish_file_durably(dir_, "manifest.json", as_bytes("new and longer"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), IoError::from_errno(EFBIG));
  EXPECT_EQ(read_file("manifest.json"), "previous contents");
  EXPECT_EQ(listing(), std::set<std::string>{"manifest.json"});
}

TEST_F(PublishTest, FailedRenameLeavesWhatWasThere) {
  // A non-empty directory at the target name makes the rename fail with EISDIR, and the
  // directory's contents must survive.
  fs::create_directory(fs::path(dir_) / "manifest.json");
  write_file("manifest.json/inside", "kept");
  const auto published = publish_file_durably(dir_, "manifest.json", as_bytes("new"));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), IoError::from_errno(EISDIR));
  EXPECT_EQ(read_file("manifest.json/inside"), "kept");
  EXPECT_EQ(listing(), std::set<std::string>{"manifest.json"});
}

TEST_F(PublishTest, BadDirectoryOrName) {
  const auto missing = publish_file_durably(dir_ + "/absent", "manifest.json", as_bytes("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));

  // An empty name, a dot name or a name with a slash is refused with EINVAL, and nothing is
  // created.
  for (const char* name : {"", ".", "..", "sub/manifest.json"}) {
    const auto published = publish_file_durably(dir_, name, as_bytes("x"));
    ASSERT_FALSE(published.has_value()) << name;
    EXPECT_EQ(published.error(), IoError::from_errno(EINVAL)) << name;
  }
  EXPECT_TRUE(listing().empty());
}

TEST_F(PublishTest, SyncFileSystem) {
  EXPECT_TRUE(sync_file_system(dir_).has_value());
  const auto missing = sync_file_system(dir_ + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), IoError::from_errno(ENOENT));
}

}  // namespace
}  // namespace mosaicor
