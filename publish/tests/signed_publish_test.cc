// mosaicor-publish keygen and root, run as processes with the real rclone
// against a remote on a local path: the key files, and the chain of root
// versions a client then walks.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "signing/key_file.h"
#include "signing/root.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

ProcessResult publish(const std::vector<std::string>& args) {
  return run_process(MOSAICOR_PUBLISH_BIN, args);
}

// The public key keygen printed.
std::string printed_key(const ProcessResult& keygen) {
  const std::string prefix = "public key: ";
  return keygen.out.substr(prefix.size(), keygen.out.find('\n') - prefix.size());
}

class SignedPublishTest : public ::testing::Test {
 protected:
  // A new key file named `name`, and its public key.
  std::string keygen(const std::string& name) {
    const ProcessResult made = publish({"keygen", tmp_.file(name)});
    EXPECT_EQ(made.status, 0) << made.err;
    return printed_key(made);
  }

  // The root chain of the remote as a client pinning `pinned` walks it.
  std::expected<RootPayload, std::string> walk(const std::string& pinned) {
    const auto newest = read_signed_root(read_file(remote_ + "/root.json"));
    if (!newest) return std::unexpected(newest.error());
    return verify_root_chain(*PublicKey::from_text(pinned), newest->root.version,
                             [&](uint64_t v) -> std::expected<std::string, std::string> {
                               return read_file(remote_ + "/" + root_version_path(v));
                             });
  }

  TempDir tmp_;
  std::string remote_ = tmp_.file("remote");
};

TEST_F(SignedPublishTest, KeygenMakesAPrivateKeyFileOnce) {
  const ProcessResult made = publish({"keygen", tmp_.file("release.pem")});
  ASSERT_EQ(made.status, 0) << made.err;
  auto key = read_private_key_file(tmp_.file("release.pem"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(made.out, fmt::format("public key: {}\nkey id: {}\n", key->public_key().text(),
                                  key->public_key().keyid()));
  struct stat st;
  ASSERT_EQ(::stat(tmp_.file("release.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const ProcessResult again = publish({"keygen", tmp_.file("release.pem")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: key file \"" + tmp_.file("release.pem") +
                           "\" exists already; it is never replaced\n");
  EXPECT_EQ(read_private_key_file(tmp_.file("release.pem"))->public_key(), key->public_key());
}

TEST_F(SignedPublishTest, RootVersionsRotationsAndRefusals) {
  const std::string root1 = keygen("root1.pem"), root2 = keygen("root2.pem");
  const std::string release1 = keygen("release1.pem"), release2 = keygen("release2.pem");

  // A dry run prints the root and writes nothing.
  const ProcessResult dry = publish({"root", remote_, "--root-key", tmp_.file("root1.pem"),
                                     "--release-key", release1, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("root version 1: root key "), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(remote_ + "/root.json"));

  ASSERT_EQ(publish({"root", remote_, "--root-key", tmp_.file("root1.pem"), "--release-key", release1})
                .status, 0);
  // A second release key and a threshold of both.
  const ProcessResult second = publish({"root", remote_, "--root-key", tmp_.file("root1.pem"),
                                        "--release-key", release1, "--release-key", release2,
                                        "--threshold", "2"});
  ASSERT_EQ(second.status, 0) << second.err;

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"--root-key", tmp_.file("root2.pem"), "--release-key", release1},
       "the root key changes from " + PublicKey::from_text(root1)->keyid() + " to " +
           PublicKey::from_text(root2)->keyid() +
           ": give the current root key as --previous-root-key, or clients refuse the new root"},
      {{"--root-key", tmp_.file("root2.pem"), "--release-key", release1, "--previous-root-key",
        tmp_.file("release1.pem")},
       "--previous-root-key is key " + PublicKey::from_text(release1)->keyid() +
           ", but root version 2 has root key " + PublicKey::from_text(root1)->keyid()},
      {{"--root-key", tmp_.file("root1.pem"), "--release-key", release1, "--threshold", "2"},
       "the new root is refused: root threshold must be from 1 to 1, the release keys listed"},
      {{"--root-key", tmp_.file("root1.pem"), "--release-key", "c2hvcnQ="},
       "--release-key: public key \"c2hvcnQ=\" is not the base64 of 32 bytes"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"root", remote_};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const ProcessResult refused = publish(args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: " + r.error + "\n");
  }
  EXPECT_EQ(walk(root1)->version, 2u);

  // The rotation, signed by both root keys.
  const ProcessResult rotated = publish({"root", remote_, "--root-key", tmp_.file("root2.pem"),
                                         "--release-key", release2, "--previous-root-key",
                                         tmp_.file("root1.pem")});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("(rotated from " + PublicKey::from_text(root1)->keyid() + ")"),
            std::string::npos);
  for (const std::string& pinned : {root1, root2}) {
    auto newest = walk(pinned);
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(newest->version, 3u);
    EXPECT_EQ(newest->release_keys, std::vector{*PublicKey::from_text(release2)});
  }
  EXPECT_EQ(read_file(remote_ + "/root.json"), read_file(remote_ + "/roots/3.root.json"));

  // A version that is there already is never rewritten.
  fs::copy_file(remote_ + "/roots/3.root.json", remote_ + "/roots/4.root.json");
  const ProcessResult taken = publish({"root", remote_, "--root-key", tmp_.file("root2.pem"),
                                       "--release-key", release2});
  EXPECT_EQ(taken.err, "Error: roots/4.root.json is on the remote already, but root.json names "
                       "version 3: versions are never rewritten\n");
}

}  // namespace
}  // namespace mosaicor
