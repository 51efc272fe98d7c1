// mosaicor-publish, run as a process with the real rclone against a bucket
// of a real S3-compatible server on a loopback port: a bucket's missing
// objects read back differently from a directory's missing files.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/run_process.h"
#include "common/testing/s3_bucket.h"
#include "common/testing/temp_dir.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// The plan or progress line for `phase` in a publish's output.
std::string line_of(const std::string& out, const std::string& phase) {
  const size_t at = out.find(phase + ": ");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find('\n', at) - at);
}

class BucketPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = S3Bucket::start(tmp_.path());
    ASSERT_NE(bucket_, nullptr);
  }

  ProcessResult publish(const std::vector<std::string>& args) {
    return run_process(MOSAICOR_PUBLISH_BIN, args, {.env = S3Bucket::client_env()});
  }

  // Revision `revision` of the tiny sample world, baked into its own
  // directory. Each bake gets its own second, so that releases differ.
  std::string bake_sample(int revision) {
    const std::string world = tmp_.file(fmt::format("world{}", revision));
    const ProcessResult made =
        run_process(MOSAICOR_SAMPLE_BIN, {world, "--scale", "tiny", "--seed", "4", "--qma",
                                          "--revision", std::to_string(revision)});
    EXPECT_EQ(made.status, 0) << made.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string out = tmp_.file(fmt::format("out{}", revision));
    const ProcessResult r = run_mosaicor(
        {"--eor-portal", world + "/client_portal.dat", "--eor-cell", world + "/client_cell_1.dat",
         "--eor-local", world + "/client_local_English.dat", "--input", world + "/bundle.qma",
         "--output", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return out;
  }

  // `mosaicor-inspect check` of what the bucket serves over HTTP.
  void expect_bucket_checks() {
    const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, {"check", bucket_->url("live/")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The bucket keeps each object's Cache-Control and serves it: no warning.
    EXPECT_EQ(check.err.find("Warning: "), std::string::npos) << check.err;
  }

  TempDir tmp_;
  std::unique_ptr<S3Bucket> bucket_;
};

TEST_F(BucketPublishTest, PublishesRepublishesAndPrunesOnABucket) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  const std::string live = bucket_->remote("live");

  // An empty bucket: a first publish, not an unreadable manifest.
  const ProcessResult dry = publish({out0, live, "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("dry run, nothing sent"), std::string::npos) << dry.out;
  const ProcessResult first = publish({out0, live});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  expect_bucket_checks();

  // The same release again sends nothing.
  const ProcessResult again = publish({out0, live});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  for (const char* phase : {"shards", "boot.qma", "catalogs", "manifest.json"}) {
    EXPECT_EQ(line_of(again.out, phase), fmt::format("{}: unchanged", phase)) << again.out;
  }
  EXPECT_EQ(again.out.find("sent "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(", already published\n"), std::string::npos) << again.out;

  // The next revision, then a prune down to it.
  const ProcessResult next = publish({out1, live});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(line_of(next.out, "manifest.json").starts_with("manifest.json: 1 file,"))
      << next.out;
  expect_bucket_checks();

  const ProcessResult pruned = publish({"prune", live, "--keep", "0", "--yes", "--min-age", "0"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("deleted "), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("(kept: the current release and 0 of 1 release under releases/)"),
            std::string::npos)
      << pruned.out;
  expect_bucket_checks();
  // Revision 0's folder named shards that went, and went with them.
  const ProcessResult listed = publish({"prune", live, "--keep", "0", "--dry-run"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("and 0 of 0 releases under releases/"), std::string::npos)
      << listed.out;
  const ProcessResult after = publish({out1, live, "--dry-run"});
  ASSERT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(line_of(after.out, "shards"), "shards: unchanged") << after.out;
}

}  // namespace
}  // namespace mosaicor
