// `mosaicor-inspect check` and `get` with a pinned root key, from the
// directory and over HTTP: a signed release is accepted, and every attack on
// it is refused with its reason. The tree is signed here with the signing
// library, as a publisher would sign it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/testing/file_contents.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"
#include "manifest/timestamp.h"
#include "signing/base64.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Each call yields an unrelated key, so each fixture instance and each attack uses keys no other
// one shares.
PrivateKey new_key() { return *PrivateKey::generate(); }

// 86400 seconds per day. A negative count gives a past time, as the expired case uses.
std::string in_days(int64_t days) { return iso_8601_from_seconds(seconds_now() + days * 86400); }

class SignedCheckTest : public ::testing::Test {
 protected:
  // Runs once per suite. tmp_ is created here and deleted in TearDownTestSuite, so the world and
  // both bakes outlive every test.
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    // nginx's workers run as an unprivileged user and must reach the tree.
    fs::permissions(tmp_->path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directories(tmp_->path() / "world");
    const WorldFiles world = write_spawn_world(tmp_->file("world"));
    // Two releases of the same world that differ in every pack and catalog.
    for (const char* level : {"3", "9"}) {
      const ProcessResult bake = run_mosaicor(
          {"--eor-portal", world.portal_dat, "--eor-cell", world.cell_dat, "--eor-local",
           world.local_dat, "--output", tmp_->file(std::string("baked-") + level),
           "--manifest-version", "3", "--compression-level", level});
      ASSERT_EQ(bake.status, 0) << bake.err;
    }
  }
  static void TearDownTestSuite() { delete tmp_; }

  // Each test starts from a fresh copy of the level-3 bake: a version-1 root signed by its own key
  // and naming release_key_, and a version-1 default-channel release valid for 30 days.
  void SetUp() override {
    fs::copy(tmp_->path() / "baked-3", tree(), fs::copy_options::recursive);
    write_root(RootPayload{1, root_key_.public_key(), {release_key_.public_key()}, 1}, root_key_);
    sign_release(kDefaultChannel, 1, in_days(30), {&release_key_});
  }
  void TearDown() override { fs::remove_all(tree()); }

  static fs::path tree() { return tmp_->path() / "tree"; }
  // Every signed release wraps this same unsigned manifest text of the level-3 bake.
  static std::string baked_manifest() { return read_file(tmp_->file("baked-3/manifest.json")); }

  // Writes the envelope at both the versioned path and kRootPath. `previous` is passed in the
  // rotation test to add the old root key's signature and is left out by the attack case.
  static void write_root(const RootPayload& root, const PrivateKey& key,
                         const PrivateKey* previous = nullptr) {
    const std::string text = encode_envelope(sign_root(root, key, previous));
    write_file((tree() / root_version_path(root.version)).string(), text);
    write_file((tree() / kRootPath).string(), text);
  }
  static Envelope release_envelope(std::string_view channel, uint64_t version,
                                   const std::string& expires, std::vector<const PrivateKey*> keys) {
    const SignedManifest payload{std::string(channel), version, expires, baked_manifest()};
    return sign_envelope(kManifestPayloadType, render_signed_manifest(payload), keys);
  }
  // The path comes from `channel` alone, so the payload may name another channel, as the
  // cross-channel attack needs.
  static void serve_envelope(std::string_view channel, const Envelope& envelope) {
    write_file((tree() / channel_manifest_path(channel)).string(), encode_envelope(envelope));
  }
  static void sign_release(std::string_view channel, uint64_t version, const std::string& expires,
                           std::vector<const PrivateKey*> keys) {
    serve_envelope(channel, release_envelope(channel, version, expires, keys));
  }

  // Pins the version-1 root key; the tests check what follows from it.
  std::vector<std::string> trusted(std::vector<std::string> args) const {
    args.insert(args.end(), {"--root-key", root_key_.public_key().text()});
    return args;
  }

  static TempDir* tmp_;
  // New keys per fixture instance. AttacksAreRefused reruns SetUp on one instance, so its cases
  // share these keys.
  PrivateKey root_key_ = new_key();
  PrivateKey release_key_ = new_key();
};
TempDir* SignedCheckTest::tmp_ = nullptr;

TEST_F(SignedCheckTest, SignedReleaseIsCheckedFromTheDirectoryAndOverHttp) {
  auto origin = NginxOrigin::start(tree(), tmp_->path() / "nginx");
  ASSERT_NE(origin, nullptr);
  for (const std::string& where : {tree().string(), origin->url()}) {
    SCOPED_TRACE(where);
    // The report names the channel and version it verified.
    const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, trusted({"check", where}));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(", signed: channel default version 1 until "), std::string::npos)
        << check.out;
    EXPECT_EQ(check.err, "");

    const ProcessResult got = run_process(
        MOSAICOR_INSPECT_BIN, trusted({"get", where, "eor/cell", "0xA9B4FFFE", "-o", tmp_->file("got")}));
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_FALSE(read_file(tmp_->file("got")).empty());

    // Without a root key the envelope is read, and the check says it is
    // not verified.
    const ProcessResult unchecked = run_process(MOSAICOR_INSPECT_BIN, {"check", where});
    EXPECT_EQ(unchecked.status, 0) << unchecked.err;
    EXPECT_EQ(unchecked.err, "Warning: signature not checked: no --root-key given\n");
    EXPECT_EQ(unchecked.out.find("signed:"), std::string::npos);
  }
}

// Overwrites manifest.json with the plain baked manifest. It passes without a root key, while
// check and get with one refuse it.
TEST_F(SignedCheckTest, UnsignedManifestOnlyWithoutRootKey) {
  fs::copy_file(tmp_->file("baked-3/manifest.json"), tree() / "manifest.json",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(run_process(MOSAICOR_INSPECT_BIN, {"check", tree().string()}).status, 0);
  const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, trusted({"check", tree().string()}));
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err, "Error: manifest is not signed\n");
  const ProcessResult got = run_process(
      MOSAICOR_INSPECT_BIN, trusted({"get", tree().string(), "eor/cell", "0xA9B4FFFE", "-o", tmp_->file("got")}));
  EXPECT_EQ(got.err, "Error: manifest is not signed\n");
}

TEST_F(SignedCheckTest, AttacksAreRefused) {
  const PrivateKey stranger = new_key(), second_root = new_key();
  // The expected error cites the signer's key id.
  const std::string release_id = release_key_.public_key().keyid();
  // Computed once, so the expiry signed and the expiry expected in the error are the same text.
  const std::string yesterday = in_days(-1);
  struct Case {
    const char* attack;
    // Changes the served tree; returns extra arguments for check.
    std::function<std::vector<std::string>()> attack_tree;
    std::string error;
  };
  const Case cases[] = {
      {"payload altered by one byte",
       [&] {
         Envelope e = release_envelope(kDefaultChannel, 1, in_days(30), {&release_key_});
         // "\"release\": " is 11 characters, so this flips the lowest bit of the value's first
         // character after signing.
         e.payload[e.payload.find("\"release\": ") + 11] ^= 1;
         serve_envelope(kDefaultChannel, e);
         return std::vector<std::string>{};
       },
       "signature by key " + release_id + " does not verify"},
      {"signed by a key the root does not name",
       [&] {
         sign_release(kDefaultChannel, 1, in_days(30), {&stranger});
         return std::vector<std::string>{};
       },
       "signature by an unknown key"},
      {"an older release replayed after a newer one was seen",
       [&] {
         // The state claims version 2 was seen on the default channel, while the tree serves
         // version 1.
         write_file(tmp_->file("state.json"), R"({"root_version": 1, "channels": {"default": 2}})");
         return std::vector<std::string>{"--state", tmp_->file("state.json")};
       },
       "release version 1 is older than version 2 already seen"},
      {"expired",
       [&] {
         sign_release(kDefaultChannel, 1, yesterday, {&release_key_});
         return std::vector<std::string>{};
       },
       "release expired at " + yesterday},
      {"another channel's release",
       [&] {
         // Served at the path for "stable", but the payload says "beta".
         serve_envelope("stable", release_envelope("beta", 1, in_days(30), {&release_key_}));
         return std::vector<std::string>{"--channel", "stable"};
       },
       "release is for channel beta, not stable"},
      {"a rotation signed only by the new root key",
       [&] {
         // No `previous` key, so version 2 carries only the new root key's signature.
         write_root(RootPayload{2, second_root.public_key(), {stranger.public_key()}, 1}, second_root);
         sign_release(kDefaultChannel, 1, in_days(30), {&stranger});
         return std::vector<std::string>{};
       },
       "root version 2 is not signed by the root key of version 1"},
      {"an older root served after a newer one was seen",
       [&] {
         // The state claims root version 2 was seen, while the tree holds only version 1.
         write_file(tmp_->file("state.json"), R"({"root_version": 2, "channels": {}})");
         return std::vector<std::string>{"--state", tmp_->file("state.json")};
       },
       "root version 1 is older than version 2 already seen"},
  };
  // One origin serves tree() for every case, so the files each case rewrites there are what it
  // serves.
  auto origin = NginxOrigin::start(tree(), tmp_->path() / "nginx");
  ASSERT_NE(origin, nullptr);
  for (const Case& c : cases) {
    for (const std::string& where : {tree().string(), origin->url()}) {
      SCOPED_TRACE(fmt::format("{} from {}", c.attack, where));
      // Restores the sound signed tree before each attack. state.json lies outside the tree and is
      // written afresh by each case that uses it.
      TearDown();
      SetUp();
      std::vector<std::string> args = trusted({"check", where});
      for (const std::string& extra : c.attack_tree()) args.push_back(extra);
      const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, args);
      EXPECT_EQ(check.status, 1);
      // Exactly one error line and nothing on stdout.
      EXPECT_EQ(check.err, "Error: " + c.error + "\n");
      EXPECT_EQ(check.out, "");
    }
  }
}

TEST_F(SignedCheckTest, RotationIsFollowedAndStateRecordsWhatWasSeen) {
  const PrivateKey second_root = new_key(), second_release = new_key();
  // Root version 2 carries the new root key and a signature by the version-1 key. The pinned
  // version-1 key can follow it, and the release is then checked against the version-2 release
  // key.
  write_root(RootPayload{2, second_root.public_key(), {second_release.public_key()}, 1}, second_root,
             &root_key_);
  sign_release(kDefaultChannel, 4, in_days(30), {&second_release});
  const std::string state = tmp_->file("rotation-state.json");
  const ProcessResult check = run_process(
      MOSAICOR_INSPECT_BIN, trusted({"check", tree().string(), "--state", state}));
  EXPECT_EQ(check.status, 0) << check.err;
  // The state records root version 2 and default channel version 4.
  EXPECT_EQ(read_file(state), "{\n  \"root_version\": 2,\n  \"channels\": {\n    \"default\": 4\n  }\n}\n");

  // The old release key left the root with the rotation.
  sign_release(kDefaultChannel, 5, in_days(30), {&release_key_});
  const ProcessResult old_key = run_process(
      MOSAICOR_INSPECT_BIN, trusted({"check", tree().string(), "--state", state}));
  EXPECT_EQ(old_key.err, "Error: signature by an unknown key\n");
  // The state file lies in the suite-wide tmp_, so it is removed to keep it from reaching other
  // tests.
  fs::remove(state);
}

TEST_F(SignedCheckTest, FilesAreCheckedAgainstTheSignedManifest) {
  // Another release's catalog where the signed manifest names this one's.
  const std::string manifest = baked_manifest();
  const size_t at = manifest.find("manifest/eor-cell.");
  // The catalog's path runs up to its closing quote in the manifest JSON.
  const std::string catalog = manifest.substr(at, manifest.find('"', at) - at);
  const std::string other = read_file(tmp_->file("baked-9/manifest.json"));
  const size_t other_at = other.find("manifest/eor-cell.");
  const std::string other_catalog = other.substr(other_at, other.find('"', other_at) - other_at);
  ASSERT_NE(catalog, other_catalog);
  // The level-9 catalog's bytes are put under the name the signed manifest lists, so the size and
  // SHA-256 no longer match.
  fs::copy_file(tmp_->path() / "baked-9" / other_catalog, tree() / catalog,
                fs::copy_options::overwrite_existing);

  const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, trusted({"check", tree().string()}));
  EXPECT_EQ(check.status, 1);
  // The report names the catalog path that failed.
  EXPECT_NE(check.out.find("\"" + catalog + "\": "), std::string::npos) << check.out;
  const ProcessResult got = run_process(
      MOSAICOR_INSPECT_BIN,
      trusted({"get", tree().string(), "eor/cell", "0xA9B4FFFE", "-o", tmp_->file("got")}));
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.err.find(catalog + "\": not the size and SHA-256 the manifest lists"), std::string::npos)
      << got.err;
}

}  // namespace
}  // namespace mosaicor
