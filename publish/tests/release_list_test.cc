// `mosaicor-publish releases`: what a remote keeps, live and under releases/.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/memory_transport.h"
#include "common/bytes.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/manifest_v2.h"
#include "manifest/manifest_v3.h"
#include "publish/release_list.h"
#include "signing/ed25519.h"
#include "signing/envelope.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// A schema 2 manifest holding only a boot pack and `generated_at`. No catalogs are written, and
// the listing still reads it.
std::string manifest_v2(const std::string& generated_at) {
  ManifestV2 manifest;
  manifest.generated_at = generated_at;
  manifest.boot_pack = {.url = "boot.qma", .size = 3, .sha256 = std::string(64, 'a')};
  return *render_manifest_v2(manifest);
}

// A schema 3 manifest numbered `number`, whose boot pack is named by the SHA-256 of "boot" (4
// bytes); the boot file itself is not written.
std::string manifest_v3(const std::string& generated_at, uint64_t number) {
  ManifestV3 manifest;
  manifest.release = number;
  manifest.generated_at = generated_at;
  const std::string sha256 = sha256_hex(as_bytes(std::string("boot")));
  manifest.boot_pack = {.url = layout::boot_path_v3(std::string_view(sha256).substr(0, 32)),
                        .size = 4,
                        .sha256 = sha256};
  return *render_manifest_v3(manifest);
}

std::string signed_v3(const std::string& manifest, const std::string& channel, uint64_t version) {
  // A fresh key per call, the envelope's only signer; `version` and `expires` belong to the signed
  // payload, apart from the manifest's release number.
  const PrivateKey key = *PrivateKey::generate();
  const PrivateKey* keys[] = {&key};
  const SignedManifest payload{.channel = channel, .version = version,
                               .expires = "2027-01-12T08:05:09Z", .manifest = manifest};
  return encode_envelope(sign_envelope(kManifestPayloadType, render_signed_manifest(payload), keys));
}

TEST(ReleaseListTest, ListsLiveChannelsThenKeptReleasesNewestFirst) {
  MemoryTransport remote;
  remote.put("manifest.json", manifest_v2("2026-03-03T00:00:00Z"));
  remote.put("releases/2026-03-01T00:00:00Z/manifest.json", manifest_v2("2026-03-01T00:00:00Z"));
  remote.put("releases/2026-03-02T00:00:00Z/manifest.json", manifest_v3("2026-03-02T00:00:00Z", 4));
  // A folder whose manifest.json never arrived is no release to go back to.
  remote.put("releases/2026-03-04T00:00:00Z/boot.qma", "boot");
  // This channel's release number is 5 but its signed version is 7; the table shows both.
  remote.put("channels/beta/manifest.json", signed_v3(manifest_v3("2026-03-05T00:00:00Z", 5), "beta", 7));

  const auto listed = list_releases(remote);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  // Live releases come first, the default manifest and then channels. Kept ones follow, newest
  // generated_at first, whatever their schema.
  EXPECT_EQ(render_release_table(*listed),
            "state  generated_at          release  schema  channel       signed  expires\n"
            "live   2026-03-03T00:00:00Z        -       2  default            -  -\n"
            "live   2026-03-05T00:00:00Z        5       3  beta               7  2027-01-12T08:05:09Z\n"
            "kept   2026-03-02T00:00:00Z        4       3  -                  -  -\n"
            "kept   2026-03-01T00:00:00Z        -       2  -                  -  -\n");

  // In JSON absent values are null: release for schema 2, signed for unsigned releases, channel
  // for kept ones.
  const nlohmann::json doc = release_list_json("r:game", *listed);
  EXPECT_EQ(doc["remote"], "r:game");
  ASSERT_EQ(doc["releases"].size(), 4u);
  EXPECT_EQ(doc["releases"][0]["path"], "manifest.json");
  EXPECT_EQ(doc["releases"][0]["live"], true);
  EXPECT_TRUE(doc["releases"][0]["release"].is_null());
  EXPECT_TRUE(doc["releases"][0]["signed"].is_null());
  EXPECT_EQ(doc["releases"][1]["path"], "channels/beta/manifest.json");
  EXPECT_EQ(doc["releases"][1]["signed"],
            (nlohmann::json{{"version", 7}, {"expires", "2027-01-12T08:05:09Z"}}));
  EXPECT_EQ(doc["releases"][2]["release"], 4);
  EXPECT_EQ(doc["releases"][2]["live"], false);
  EXPECT_TRUE(doc["releases"][3]["channel"].is_null());
}

TEST(ReleaseListTest, AnEmptyRemoteHasNoneAndADamagedManifestIsNamed) {
  MemoryTransport remote;
  // A remote with nothing on it lists no releases rather than failing.
  const auto none = list_releases(remote);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());

  remote.put("manifest.json", manifest_v2("2026-03-03T00:00:00Z"));
  // Truncated JSON under releases/ fails the whole listing, and the error names that manifest's
  // path.
  remote.put("releases/2026-03-01T00:00:00Z/manifest.json", "{\"version\": 2");
  const auto damaged = list_releases(remote);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("releases/2026-03-01T00:00:00Z/manifest.json"),
            std::string::npos)
      << damaged.error().message();
}

}  // namespace
}  // namespace mosaicor
