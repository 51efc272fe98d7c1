// mosaicor-publish, run as a process with the real rclone against a bucket
// of a real S3-compatible server on a loopback port: a bucket's missing
// objects read back differently from a directory's missing files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/http_transport.h"
#include "common/file_io.h"
#include "common/testing/run_process.h"
#include "common/testing/s3_bucket.h"
#include "common/testing/temp_dir.h"
#include "publish/tests/sample_bake.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

class BucketPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = S3Bucket::start(tmp_.path());
    ASSERT_NE(bucket_, nullptr);
  }

  ProcessResult publish(const std::vector<std::string>& args) {
    return run_process(MOSAICOR_PUBLISH_BIN, args, {.env = S3Bucket::client_env()});
  }

  std::string bake_sample(int revision) {
    return mosaicor::bake_sample(tmp_.path().string(), revision);
  }

  // `mosaicor-inspect check` of what the bucket serves over HTTP; its
  // summary line.
  std::string expect_bucket_checks() {
    const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, {"check", bucket_->url("live/")});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The bucket keeps each object's Cache-Control and serves it: no warning.
    EXPECT_EQ(check.err.find("Warning: "), std::string::npos) << check.err;
    return check.out;
  }

  // Expects each of `paths` under live/ served with the Cache-Control of
  // its class: `immutable(path)` or not.
  void expect_cache_control(const std::vector<std::string>& paths,
                            const std::function<bool(const std::string&)>& immutable) {
    auto opened = HttpTransport::open(bucket_->url("live/"));
    ASSERT_TRUE(opened.has_value());
    Transport& http = **opened;
    for (const std::string& path : paths) {
      const auto fetched = http.fetch(path);
      ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
      EXPECT_EQ(fetched->cache_control,
                immutable(path) ? "public, max-age=31536000, immutable" : "no-cache")
          << path;
    }
  }

  TempDir tmp_;
  std::unique_ptr<S3Bucket> bucket_;
};

// The files below `dir` by their relative paths, links among them.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(dir).string());
  }
  return files;
}

// A schema 2 shard's name, shards/{p}/{h}.bin, is its content's digest; a
// convention path, shards/{slug}/0x{ID}.bin, is not.
bool is_shard(const std::string& path) { return path.size() == 46 && path[9] == '/'; }

// Every name a publish or a rollback writes on a bucket, copies within it
// included, carries its own name's cache class, not its source's.
TEST_F(BucketPublishTest, ARollbackServesEachNameWithItsOwnCacheClass) {
  const std::string out0 = bake_sample(0);
  const std::string out1 = bake_sample(1);
  const std::string live = bucket_->remote("live");
  ASSERT_EQ(publish({out0, live}).status, 0);
  const ProcessResult next = publish({out1, live});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  // The copy under releases/ that the publish made within the bucket.
  std::vector<std::string> kept;
  for (const std::string& path : files_below(out0)) {
    if (!path.starts_with("shards/")) kept.push_back(fmt::format("releases/{}/{}", generated_at_of(out0), path));
  }
  expect_cache_control(kept, [](const std::string&) { return false; });

  const ProcessResult back = publish({"rollback", live, "--to", generated_at_of(out0)});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_TRUE(line_of(back.out, "sent convention paths").find(" files, ") != std::string::npos)
      << back.out;
  expect_bucket_checks();
  // Convention paths copied from their shards, boot.qma from releases/.
  expect_cache_control(files_below(out0), is_shard);
}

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

// Schema 3 on a bucket: a release, a revision re-baked in place, a
// rollback to the first, and a prune; what is served checks each time.
TEST_F(BucketPublishTest, PublishesRollsBackAndPrunesSchema3OnABucket) {
  const std::string out = tmp_.file("out");
  bake_sample_into(tmp_.path().string(), out, 0, "3");
  const std::string manifest0 = read_whole_file(out + "/manifest.json").value_or("");
  const std::string live = bucket_->remote("live");
  const ProcessResult first = publish({out, live});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(expect_bucket_checks().find("manifest v3, release 1,"), std::string::npos);

  bake_sample_into(tmp_.path().string(), out, 1, "3");
  const ProcessResult next = publish({out, live});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(line_of(next.out, "previous release").starts_with("previous release: 1 file, "))
      << next.out;
  EXPECT_NE(expect_bucket_checks().find("manifest v3, release 2,"), std::string::npos);

  // Every name but manifest.json is served as cached for good.
  auto opened = HttpTransport::open(bucket_->url("live/"));
  ASSERT_TRUE(opened.has_value());
  Transport& http = **opened;
  const nlohmann::json manifest =
      nlohmann::json::parse(read_whole_file(out + "/manifest.json").value_or(""));
  for (const std::string& path :
       {manifest["packs"][0]["url"].get<std::string>(), manifest["boot_pack"]["url"].get<std::string>(),
        manifest["namespaces"][0]["url"].get<std::string>(), std::string("manifest.json")}) {
    const auto fetched = http.fetch(path);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(fetched->cache_control,
              path == "manifest.json" ? "no-cache" : "public, max-age=31536000, immutable")
        << path;
  }

  const ProcessResult dry = publish({"rollback", live, "--to", "1", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("dry run, nothing sent"), std::string::npos) << dry.out;
  EXPECT_NE(expect_bucket_checks().find("manifest v3, release 2,"), std::string::npos);
  const ProcessResult back = publish({"rollback", live, "--to", "1"});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_NE(expect_bucket_checks().find("manifest v3, release 1,"), std::string::npos);
  const auto served = http.fetch("manifest.json");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->bytes, manifest0);
  // Release 2's manifest, kept by the rollback, changes nowhere but is
  // served as every copy under releases/ is.
  const std::string kept2 = fmt::format("releases/{}/manifest.json", generated_at_of(out));
  expect_cache_control({"manifest.json", kept2}, [](const std::string&) { return false; });

  // Release 2, kept under releases/, goes with --keep 0: release 1 stays whole.
  const ProcessResult pruned = publish({"prune", live, "--keep", "0", "--yes", "--min-age", "0"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_NE(pruned.out.find("deleted "), std::string::npos) << pruned.out;
  EXPECT_NE(expect_bucket_checks().find("manifest v3, release 1,"), std::string::npos);
}

}  // namespace
}  // namespace mosaicor
