#ifndef MOSAICOR_COMMON_TESTING_S3_BUCKET_H_
#define MOSAICOR_COMMON_TESTING_S3_BUCKET_H_

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "common/testing/run_process.h"

namespace mosaicor {

// A real S3-compatible server (s3rver, installed by `scripts/install-deps
// test` under common/testing/s3rver/) holding one bucket, on a free port of
// 127.0.0.1, its objects in a directory of its own. It runs as this
// process's child and is stopped by its pid when the value goes.
class S3Bucket {
 public:
  // Starts the server with an empty bucket named `bucket`. Null, after a
  // test failure that says why, when it cannot start.
  static std::unique_ptr<S3Bucket> start(const std::filesystem::path& work_dir,
                                         const std::string& bucket = "game");
  ~S3Bucket();
  S3Bucket(const S3Bucket&) = delete;
  S3Bucket& operator=(const S3Bucket&) = delete;

  // An rclone remote for `path` in the bucket, with the server's fixed
  // credentials: ":s3,…:{bucket}/{path}".
  std::string remote(const std::string& path) const;

  // The URL under which the server delivers `path` of the bucket to anyone,
  // as a CDN in front of it would: "http://127.0.0.1:{port}/{bucket}/{path}".
  std::string url(const std::string& path) const;

  // What the children that reach the bucket through rclone need in their
  // environment: rclone's S3 backend refuses to start when AWS_CA_BUNDLE is
  // set (as it is on machines that add their own certificate authorities),
  // and the server speaks plain HTTP.
  static std::vector<std::pair<std::string, std::string>> client_env();

 private:
  S3Bucket(std::unique_ptr<BackgroundProcess> server, uint16_t port, std::string bucket);

  std::unique_ptr<BackgroundProcess> server_;
  uint16_t port_;
  std::string bucket_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_S3_BUCKET_H_
