// root, sign, promote and resign run in-process against a remote held in
// memory: the chain of root versions, the versions a channel is signed as,
// the cache class of each file, and what is refused with nothing written.
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "publish/channel_commands.h"
#include "publish/memory_store.h"
#include "publish/publish_command.h"
#include "publish/release_signer.h"
#include "publish/root_command.h"
#include "publish/tests/sample_bake.h"
#include "signing/key_file.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// Runs `command` with its lines captured; its outcome.
template <typename Command>
ToolResult<void> quietly(Command command) {
  testing::internal::CaptureStdout();
  ToolResult<void> done = command();
  testing::internal::GetCapturedStdout();
  return done;
}

// The store's files by path, with their bytes.
std::map<std::string, std::string> contents(const MemoryStore& store) {
  std::map<std::string, std::string> files;
  for (const auto& [path, file] : store.files()) files.emplace(path, file.bytes);
  return files;
}

class MemorySigningTest : public ::testing::Test {
 protected:
  // A new key file named `name`; its public key.
  std::string key(const std::string& name) {
    const auto made = PrivateKey::generate();
    EXPECT_TRUE(made.has_value());
    EXPECT_TRUE(write_private_key_file(tmp_.file(name), *made).has_value());
    return made->public_key().text();
  }
  std::string keyid(const std::string& public_key) {
    return PublicKey::from_text(public_key)->keyid();
  }
  ToolResult<void> root(RootOptions options) {
    options.remote = "memory:";
    return quietly([&] { return publish_root(store_, options); });
  }
  // The root chain of the store as a client pinning `pinned` walks it.
  std::expected<RootPayload, std::string> walk(const std::string& pinned) {
    const auto newest = read_signed_root(store_.files().at("root.json").bytes);
    if (!newest) return std::unexpected(newest.error());
    return verify_root_chain(*PublicKey::from_text(pinned), newest->root.version,
                             [&](uint64_t v) -> std::expected<std::string, std::string> {
                               return store_.files().at(root_version_path(v)).bytes;
                             });
  }
  // The payload of the channel's signed manifest.
  SignedManifest channel(const std::string& name) {
    auto payload = unwrap_signed_manifest(store_.files().at(channel_manifest_path(name)).bytes);
    EXPECT_TRUE(payload.has_value()) << payload.error();
    return payload.value_or(SignedManifest{});
  }

  TempDir tmp_;
  MemoryStore store_;
};

TEST_F(MemorySigningTest, RootVersionsRotationsAndRefusals) {
  const std::string root1 = key("root1.pem"), root2 = key("root2.pem");
  const std::string release1 = key("release1.pem"), release2 = key("release2.pem");

  ASSERT_TRUE(root({.root_key_file = tmp_.file("root1.pem"), .release_keys = {release1},
                    .dry_run = true}));
  EXPECT_TRUE(store_.files().empty());
  ASSERT_TRUE(root({.root_key_file = tmp_.file("root1.pem"), .release_keys = {release1}}));
  ASSERT_TRUE(root({.root_key_file = tmp_.file("root1.pem"),
                    .release_keys = {release1, release2},
                    .threshold = 2}));

  struct Refusal {
    RootOptions options;
    std::string error;
  };
  const Refusal refusals[] = {
      {{.root_key_file = tmp_.file("root2.pem"), .release_keys = {release1}},
       fmt::format("the root key changes from {} to {}: give the current root key as "
                   "--previous-root-key, or clients refuse the new root",
                   keyid(root1), keyid(root2))},
      {{.root_key_file = tmp_.file("root2.pem"),
        .release_keys = {release1},
        .previous_root_key_file = tmp_.file("release1.pem")},
       fmt::format("--previous-root-key is key {}, but root version 2 has root key {}",
                   keyid(release1), keyid(root1))},
      {{.root_key_file = tmp_.file("root1.pem"), .release_keys = {release1}, .threshold = 2},
       "the new root is refused: root threshold must be from 1 to 1, the release keys listed"},
      {{.root_key_file = tmp_.file("root1.pem"), .release_keys = {"c2hvcnQ="}},
       "--release-key: public key \"c2hvcnQ=\" is not the base64 of 32 bytes"},
  };
  const auto before = contents(store_);
  for (const Refusal& r : refusals) {
    const ToolResult<void> refused = root(r.options);
    ASSERT_FALSE(refused.has_value()) << r.error;
    EXPECT_EQ(refused.error().message(), r.error);
  }
  EXPECT_EQ(contents(store_), before);
  EXPECT_EQ(walk(root1)->version, 2u);

  // The rotation, signed by both root keys: clients pinning either follow it.
  ASSERT_TRUE(root({.root_key_file = tmp_.file("root2.pem"),
                    .release_keys = {release2},
                    .previous_root_key_file = tmp_.file("root1.pem")}));
  for (const std::string& pinned : {root1, root2}) {
    auto newest = walk(pinned);
    ASSERT_TRUE(newest) << newest.error();
    EXPECT_EQ(newest->version, 3u);
    EXPECT_EQ(newest->release_keys, std::vector{*PublicKey::from_text(release2)});
  }
  EXPECT_EQ(store_.files().at("root.json").bytes, store_.files().at("roots/3.root.json").bytes);
  // root.json changes under its name; a version never does.
  EXPECT_EQ(store_.cache_class("root.json"), CacheClass::kMutable);
  EXPECT_EQ(store_.cache_class("roots/3.root.json"), CacheClass::kImmutable);

  // A version that is there already is never rewritten.
  store_.put("roots/4.root.json", store_.files().at("roots/3.root.json").bytes);
  const ToolResult<void> taken =
      root({.root_key_file = tmp_.file("root2.pem"), .release_keys = {release2}});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message(),
            "roots/4.root.json is on the remote already, but root.json names version 3: "
            "versions are never rewritten");
}

TEST_F(MemorySigningTest, SignPromoteAndResignRaiseEachChannelsVersion) {
  const std::string release = key("release.pem");
  key("stranger.pem");
  ASSERT_TRUE(root({.root_key_file = tmp_.file("release.pem"), .release_keys = {release}}));
  const std::string out = tmp_.file("out");
  bake_sample_into(tmp_.path().string(), out, 1, "3");
  const std::string baked = read_file(out + "/manifest.json");
  const SigningOptions signing = {.remote = "memory:", .sign_keys = {tmp_.file("release.pem")}};

  // Nothing is signed before every file the manifest names is there.
  const ToolResult<void> early = quietly([&] { return sign_output(store_, signing, out, "beta"); });
  ASSERT_FALSE(early.has_value());
  EXPECT_NE(early.error().message().find("is not on the remote with the"), std::string::npos)
      << early.error().message();
  EXPECT_FALSE(store_.files().contains(channel_manifest_path("beta")));

  ASSERT_TRUE(quietly([&] {
    return publish(store_, {.output_dir = out, .remote = "memory:"});
  }));
  ASSERT_TRUE(quietly([&] { return sign_output(store_, signing, out, "beta"); }));
  EXPECT_EQ(channel("beta").version, 1u);
  EXPECT_EQ(channel("beta").manifest, baked);
  EXPECT_EQ(store_.cache_class(channel_manifest_path("beta")), CacheClass::kMutable);
  // The output's own manifest stays as baked.
  EXPECT_EQ(read_file(out + "/manifest.json"), baked);

  ASSERT_TRUE(quietly([&] { return promote(store_, signing, "beta", "stable"); }));
  EXPECT_EQ(channel("stable").version, 1u);
  EXPECT_EQ(channel("stable").manifest, baked);
  ASSERT_TRUE(quietly([&] { return resign(store_, signing, "stable"); }));
  ASSERT_TRUE(quietly([&] { return resign(store_, signing, "beta"); }));
  EXPECT_EQ(channel("stable").version, 2u);
  EXPECT_EQ(channel("beta").version, 2u);
  EXPECT_EQ(channel("beta").manifest, baked);

  // A key the root does not list signs nothing, and a dry run writes nothing.
  const auto before = contents(store_);
  const ToolResult<void> stranger = quietly([&] {
    return resign(store_, {.remote = "memory:", .sign_keys = {tmp_.file("stranger.pem")}}, "beta");
  });
  EXPECT_FALSE(stranger.has_value());
  SigningOptions dry = signing;
  dry.dry_run = true;
  ASSERT_TRUE(quietly([&] { return resign(store_, dry, "beta"); }));
  EXPECT_EQ(contents(store_), before);
}

}  // namespace
}  // namespace mosaicor
