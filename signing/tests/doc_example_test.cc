// The worked example of docs/signing.md is what the code makes of it: the
// keys' texts and ids, the payloads, the signed bytes and the envelopes
// (ed25519 signatures are deterministic), and what a client accepts.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "manifest/manifest_v3.h"
#include "signing/base64.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// The fenced blocks that follow "<!-- example: NAME -->" lines, by NAME.
std::map<std::string, std::string> documented_examples() {
  std::ifstream doc(std::string(MOSAICOR_SOURCE_DIR) + "/docs/signing.md");
  std::map<std::string, std::string> blocks;
  std::string line, name, text;
  bool in_block = false;
  while (std::getline(doc, line)) {
    if (line.starts_with("<!-- example: ")) {
      name = line.substr(14, line.size() - 14 - 4);
    } else if (!name.empty() && !in_block && line.starts_with("```")) {
      in_block = true;
      text.clear();
    } else if (in_block && line == "```") {
      blocks[name] = text;
      in_block = false;
      name.clear();
    } else if (in_block) {
      text += line + "\n";
    }
  }
  return blocks;
}

PrivateKey example_key(uint8_t fill) {
  // PKCS#8 of the ed25519 key whose 32 seed bytes are all `fill`.
  std::vector<uint8_t> der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), 32, fill);
  return *PrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\n" + base64_encode(der) +
                               "\n-----END PRIVATE KEY-----\n");
}

TEST(SigningDocTest, WorkedExampleIsWhatTheCodeMakes) {
  std::map<std::string, std::string> doc = documented_examples();
  const PrivateKey root_key = example_key(1), release_key = example_key(2);
  ManifestV3 m;
  m.release = 1;
  m.generated_at = "2026-12-13T08:05:09Z";
  m.boot_pack = {"boot/" + std::string(32, 'b') + ".qma", 2225, std::string(64, 'b')};
  m.namespaces = {{"eor/cell", {"manifest/eor-cell." + std::string(32, 'c') + ".bin", 436, std::string(64, 'c')}}};
  m.packs = {{"packs/" + std::string(32, 'd') + ".pack", 9001, std::string(64, 'd')}};
  const SignedManifest payload{kDefaultChannel, 1, "2027-01-12T08:05:09Z", *render_manifest_v3(m)};
  const PrivateKey* release_signers[] = {&release_key};
  const Envelope manifest_envelope =
      sign_envelope(kManifestPayloadType, render_signed_manifest(payload), release_signers);
  const RootPayload root{1, root_key.public_key(), {release_key.public_key()}, 1};
  const Envelope root_envelope = sign_root(root, root_key);

  const std::map<std::string, std::string> expected = {
      {"root-key", root_key.to_pem()},
      {"release-key", release_key.to_pem()},
      {"release-key-public", fmt::format("public key: {}\nkey id: {}\n", release_key.public_key().text(),
                                         release_key.public_key().keyid())},
      {"root-payload", render_root_payload(root) + "\n"},
      {"root.json", encode_envelope(root_envelope) + "\n"},
      {"manifest-payload", render_signed_manifest(payload) + "\n"},
      {"pae", pre_authentication_encoding(kManifestPayloadType, manifest_envelope.payload) + "\n"},
      {"manifest.json", encode_envelope(manifest_envelope) + "\n"},
  };
  for (const auto& [name, text] : expected) {
    EXPECT_EQ(doc[name], text) << "the example " << name << " of docs/signing.md should read:\n" << text;
  }

  // A client pinning the example's root key accepts the example release
  // until it expires.
  auto trusted = verify_root_chain(root_key.public_key(), 1, [&](uint64_t) { return doc["root.json"]; });
  ASSERT_TRUE(trusted) << trusted.error();
  auto envelope = decode_envelope(doc["manifest.json"], kManifestPayloadType);
  ASSERT_TRUE(envelope) << envelope.error();
  const int64_t before_expiry = 1799740000;  // 2027-01-12T07:46:40Z
  EXPECT_EQ(verify_signed_manifest(*envelope, *trusted, kDefaultChannel, {}, before_expiry), payload);
}

}  // namespace
}  // namespace mosaicor
