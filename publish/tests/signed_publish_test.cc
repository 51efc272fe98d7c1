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
#include "common/testing/nginx_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/testing/world_files.h"
#include "manifest/timestamp.h"
#include "publish/tests/sample_bake.h"
#include "signing/key_file.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"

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

// The command line of root; its versions, rotations and refusals are
// tested in-process (memory_signing_test).
TEST_F(SignedPublishTest, RootPrintsItsPlanWritesThroughRcloneAndReportsRefusals) {
  const std::string root1 = keygen("root1.pem"), root2 = keygen("root2.pem");
  const std::string release1 = keygen("release1.pem");

  // A dry run prints the root and writes nothing.
  const ProcessResult dry = publish({"root", remote_, "--root-key", tmp_.file("root1.pem"),
                                     "--release-key", release1, "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("root version 1: root key "), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(remote_ + "/root.json"));

  // -q: the root is written, and nothing said.
  const ProcessResult first = publish(
      {"-q", "root", remote_, "--root-key", tmp_.file("root1.pem"), "--release-key", release1});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(walk(root1)->version, 1u);
  EXPECT_EQ(read_file(remote_ + "/root.json"), read_file(remote_ + "/roots/1.root.json"));

  const ProcessResult refused = publish(
      {"root", remote_, "--root-key", tmp_.file("root2.pem"), "--release-key", release1});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: the root key changes from " + PublicKey::from_text(root1)->keyid() +
                             " to " + PublicKey::from_text(root2)->keyid() +
                             ": give the current root key as --previous-root-key, or clients "
                             "refuse the new root\n");
}

// A schema 3 tree on the remote, signed by resign and promote, as clients
// check it from the directory and over HTTP.
TEST_F(SignedPublishTest, ResignAndPromoteRaiseTheVersionOfWhatClientsAccept) {
  // nginx's workers run as an unprivileged user and must reach the tree.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(tmp_.path() / "world");
  const WorldFiles world = write_spawn_world(tmp_.file("world"));
  const std::string out = tmp_.file("out");
  const ProcessResult bake = run_mosaicor({"--eor-portal", world.portal_dat, "--eor-cell",
                                           world.cell_dat, "--eor-local", world.local_dat,
                                           "--output", out, "--manifest-version", "3"});
  ASSERT_EQ(bake.status, 0) << bake.err;
  const std::string baked = read_file(out + "/manifest.json");
  // The tree as an unsigned publish leaves it.
  fs::copy(out, remote_, fs::copy_options::recursive);
  const std::string root = keygen("root.pem"), release = keygen("release.pem");
  keygen("stranger.pem");
  ASSERT_EQ(publish({"root", remote_, "--root-key", tmp_.file("root.pem"), "--release-key", release})
                .status, 0);
  auto origin = NginxOrigin::start(remote_, tmp_.path() / "nginx");
  ASSERT_NE(origin, nullptr);

  auto sign = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--sign-key", tmp_.file("release.pem")});
    const ProcessResult signed_ = publish(args);
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    return signed_.out;
  };
  auto check = [&](const std::string& channel, const std::string& expected) {
    for (const std::string& where : {remote_, origin->url()}) {
      const ProcessResult checked = run_process(
          MOSAICOR_INSPECT_BIN, {"check", where, "--root-key", root, "--channel", channel});
      EXPECT_EQ(checked.status, 0) << where << ": " << checked.err;
      EXPECT_NE(checked.out.find(expected), std::string::npos) << where << ": " << checked.out;
    }
  };

  // An unsigned manifest found on the remote is never signed: only the
  // output's own.
  const ProcessResult found = publish({"resign", remote_, "--sign-key", tmp_.file("release.pem")});
  EXPECT_EQ(found.err, "Error: channel default serves an unsigned manifest.json; sign a release of "
                       "it from its output directory with mosaicor-publish sign\n");
  EXPECT_NE(sign({"sign", out, remote_}).find("channel default version 1 at manifest.json"),
            std::string::npos);
  EXPECT_EQ(read_file(out + "/manifest.json"), baked);
  check("default", "signed: channel default version 1 until ");
  sign({"resign", remote_, "--expires", "2d"});
  check("default", "signed: channel default version 2 until " + iso_8601_from_seconds(seconds_now() + 2 * 86400).substr(0, 13));

  sign({"promote", remote_, "default", "stable"});
  check("stable", "signed: channel stable version 1 until ");
  sign({"promote", remote_, "default", "stable"});
  check("stable", "signed: channel stable version 2 until ");
  sign({"resign", remote_, "--channel", "stable"});
  check("stable", "signed: channel stable version 3 until ");
  // -q: signed all the same, without a word.
  EXPECT_EQ(sign({"-q", "promote", remote_, "default", "stable"}), "");
  check("stable", "signed: channel stable version 4 until ");
  // Every channel's payload carries the manifest as baked.
  auto payload = parse_signed_manifest(
      decode_envelope(read_file(remote_ + "/channels/stable/manifest.json"), kManifestPayloadType)->payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->manifest, baked);

  // A dry run writes nothing.
  const std::string before = read_file(remote_ + "/manifest.json");
  sign({"resign", remote_, "--dry-run"});
  EXPECT_EQ(read_file(remote_ + "/manifest.json"), before);

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"resign", remote_, "--sign-key", tmp_.file("stranger.pem")},
       "--sign-key " + read_private_key_file(tmp_.file("stranger.pem"))->public_key().keyid() +
           " is not a release key of root version 1; clients would refuse what it signs"},
      {{"promote", remote_, "beta", "stable", "--sign-key", tmp_.file("release.pem")},
       "channel beta serves nothing: channels/beta/manifest.json is not on the remote"},
  };
  for (const Refusal& r : refusals) {
    const ProcessResult refused = publish(r.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: " + r.error + "\n");
  }
  // A channel manifest signed by a key the root does not name is never
  // signed again.
  write_file(remote_ + "/channels/beta/manifest.json", read_file(remote_ + "/manifest.json"));
  const ProcessResult forged = publish({"promote", remote_, "stable", "beta", "--sign-key",
                                        tmp_.file("release.pem")});
  EXPECT_EQ(forged.err, "Error: channels/beta/manifest.json on the remote: release is for channel "
                        "default, not beta\n");
  const ProcessResult strange = run_process(
      MOSAICOR_PUBLISH_BIN, {"sign", out, remote_, "--channel", "beta", "--sign-key", tmp_.file("stranger.pem")});
  EXPECT_EQ(strange.status, 1);

  // Files the manifest names must be on the remote before it is signed.
  fs::remove_all(remote_ + "/packs");
  const ProcessResult early = publish({"sign", out, remote_, "--channel", "beta", "--sign-key",
                                       tmp_.file("release.pem")});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("is not on the remote with the "), std::string::npos) << early.err;

  // The output's manifest.json is read as any input is: a FIFO in its place
  // is refused at once rather than waited on.
  const std::string fifo_out = tmp_.file("fifo-out");
  fs::create_directories(fifo_out);
  ASSERT_EQ(::mkfifo((fifo_out + "/manifest.json").c_str(), 0600), 0);
  const ProcessResult fifo = publish({"sign", fifo_out, remote_, "--sign-key",
                                      tmp_.file("release.pem")});
  EXPECT_EQ(fifo.status, 1);
  EXPECT_TRUE(fifo.err.starts_with("Error: ")) << fifo.err;
}

// A publish that signs its channel, and the rollback and prune after it,
// on a remote whose default channel serves another release.
TEST_F(SignedPublishTest, APublishSignsItsChannelAndRollbackAndPruneKeepEveryChannel) {
  const std::string out1 = tmp_.file("out1"), out2 = tmp_.file("out2"), out_v2 = tmp_.file("out-v2");
  bake_sample_into(tmp_.path().string(), out1, 1, "3");
  bake_sample_into(tmp_.path().string(), out2, 2, "3");
  bake_sample_into(tmp_.path().string(), out_v2, 1, "2");
  const std::string baked1 = read_file(out1 + "/manifest.json");
  const std::string baked2 = read_file(out2 + "/manifest.json");
  const std::string root = keygen("root.pem"), release = keygen("release.pem");
  ASSERT_EQ(publish({"root", remote_, "--root-key", tmp_.file("root.pem"), "--release-key", release})
                .status, 0);
  const std::string key = tmp_.file("release.pem");
  const std::string beta = remote_ + "/channels/beta/manifest.json";
  // nginx's workers run as an unprivileged user and must reach the tree.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  auto origin = NginxOrigin::start(remote_, tmp_.path() / "nginx");
  ASSERT_NE(origin, nullptr);

  auto run = [&](const std::vector<std::string>& args) {
    const ProcessResult ran = publish(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out;
  };
  auto check = [&](const std::string& channel, uint64_t version, const std::string& manifest) {
    for (const std::string& where : {remote_, origin->url()}) {
      const ProcessResult checked = run_process(
          MOSAICOR_INSPECT_BIN, {"check", where, "--root-key", root, "--channel", channel});
      EXPECT_EQ(checked.status, 0) << where << ": " << checked.err;
      EXPECT_NE(checked.out.find(fmt::format("signed: channel {} version {} until ", channel, version)),
                std::string::npos)
          << where << ": " << checked.out;
    }
    auto payload = unwrap_signed_manifest(read_file(remote_ + "/" + channel_manifest_path(channel)));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->manifest, manifest);
  };

  EXPECT_NE(run({out1, remote_, "--channel", "beta", "--sign-key", key})
                .find("; signed as version 1 of channel beta, expires "),
            std::string::npos);
  check("beta", 1, baked1);
  EXPECT_EQ(read_file(out1 + "/manifest.json"), baked1);
  run({out1, remote_, "--sign-key", key});
  check("default", 1, baked1);
  run({out2, remote_, "--channel", "beta", "--sign-key", key, "--expires", "2d"});
  check("beta", 2, baked2);
  // The release it replaced is kept as baked, not as its channel signed it.
  EXPECT_EQ(read_file(remote_ + "/releases/" + generated_at_of(out1) + "/manifest.json"), baked1);
  // Published already: no new version.
  EXPECT_NE(run({out2, remote_, "--channel", "beta", "--sign-key", key}).find("already published"),
            std::string::npos);
  check("beta", 2, baked2);

  const std::string signed_beta = read_file(beta);
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{out1, remote_, "--channel", "beta", "--allow-older"},
       "channel beta serves a signed release (version 2): sign this one too with --sign-key, or "
       "clients that pin the root key refuse it"},
      {{"rollback", remote_, "--to", "1", "--channel", "beta"},
       "channel beta serves a signed release (version 2): sign this one too with --sign-key, or "
       "clients that pin the root key refuse it"},
      {{out_v2, remote_, "--channel", "beta"},
       "--channel beta needs a schema 3 release: schemas 1 and 2 have a boot.qma and catalogs "
       "under names every channel would share"},
      {{out_v2, remote_, "--sign-key", key},
       "only a schema 3 manifest is signed; schemas 1 and 2 stay unsigned"},
  };
  for (const Refusal& r : refusals) {
    const ProcessResult refused = publish(r.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: " + r.error + "\n");
  }
  EXPECT_EQ(read_file(beta), signed_beta);

  // Nothing kept under releases/, and the default channel serves release 1:
  // what beta serves stays.
  const ProcessResult pruned =
      publish({"prune", remote_, "--keep", "0", "--min-age", "0", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("kept: the current release, 1 channel's and 0 of 1 release under "
                            "releases/"),
            std::string::npos)
      << pruned.out;
  check("beta", 2, baked2);
  check("default", 1, baked1);

  // A rollback of beta to release 1 is its next version, not an older one.
  EXPECT_NE(run({"rollback", remote_, "--to", "1", "--channel", "beta", "--sign-key", key})
                .find("; signed as version 3 of channel beta"),
            std::string::npos);
  check("beta", 3, baked1);
}

}  // namespace
}  // namespace mosaicor
