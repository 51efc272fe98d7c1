/*
 * Starts s3rver under node as a background child holding one bucket, and gives rclone remotes and
 * plain URLs for it. start probes for a free port, launches the server, and polls until the port
 * accepts connections, retrying on a fresh port when the server exits. The S3Bucket then owns the
 * process and stops it with SIGTERM followed by a wait.
 */
#include "common/testing/s3_bucket.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/nginx_origin.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNode = "/usr/bin/node";
// s3rver's own fixed credentials.
constexpr const char* kAccessKey = "S3RVER";

std::string server_script() {
  return std::string(MOSAICOR_SOURCE_DIR) + "/common/testing/s3rver/node_modules/s3rver/bin/s3rver.js";
}

}  // namespace

std::unique_ptr<S3Bucket> S3Bucket::start(const fs::path& work_dir, const std::string& bucket) {
  const std::string script = server_script();
  // Both the interpreter and the script must be present; if either is missing, the test fails with
  // install instructions.
  if (access(kNode, X_OK) != 0 || access(script.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "the S3 test server is not installed (" << kNode << ", " << script
                  << "); scripts/install-deps test installs it";
    return nullptr;
  }
  const fs::path data = work_dir / "s3-objects";
  fs::create_directories(data);
  // Another process may take the port between the probe and the server's
  // bind; then the server exits and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = free_loopback_port();
    auto server = std::make_unique<BackgroundProcess>(
        kNode, std::vector<std::string>{script, "--directory", data.string(), "--address",
                                        "127.0.0.1", "--port", std::to_string(port), "--silent",
                                        "--configure-bucket", bucket});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && server->running()) {
      if (accepts_connections(port)) {
        return std::unique_ptr<S3Bucket>(new S3Bucket(std::move(server), port, bucket));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (server->running()) {
      ADD_FAILURE() << "the S3 test server does not answer on 127.0.0.1:" << port;
      return nullptr;
    }
    const ProcessResult ended = server->wait();
    // Only the last of the five exits is reported; earlier ones are taken as a lost port and
    // retried.
    if (attempt == 4) ADD_FAILURE() << "the S3 test server does not start:\n" << ended.out << ended.err;
  }
  return nullptr;
}

S3Bucket::S3Bucket(std::unique_ptr<BackgroundProcess> server, uint16_t port, std::string bucket)
    : server_(std::move(server)), port_(port), bucket_(std::move(bucket)) {}

S3Bucket::~S3Bucket() {
  server_->signal(SIGTERM);
  server_->wait();
}

std::string S3Bucket::remote(const std::string& path) const {
  // The key id and the secret are both kAccessKey, and force_path_style puts the bucket in the
  // path. For port 9000, bucket "game" and path "a/b", the remote ends in ":game/a/b".
  return fmt::format(":s3,provider=Other,endpoint='http://127.0.0.1:{}',access_key_id={},"
                     "secret_access_key={},force_path_style=true:{}/{}",
                     port_, kAccessKey, kAccessKey, bucket_, path);
}

std::string S3Bucket::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}/{}/{}", port_, bucket_, path);
}

std::vector<std::pair<std::string, std::string>> S3Bucket::client_env() {
  // Passed through RunOptions::env, the empty value replaces any inherited one.
  return {{"AWS_CA_BUNDLE", ""}};
}

}  // namespace mosaicor
