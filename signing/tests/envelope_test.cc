// Keys, the pre-authentication encoding and the envelope: what is signed,
// what survives a round trip, and what a reader refuses.
#include "signing/envelope.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "signing/base64.h"
#include "signing/key_file.h"

namespace mosaicor {
namespace {

PrivateKey new_key() { return *PrivateKey::generate(); }

TEST(EnvelopeTest, PreAuthenticationEncoding) {
  struct Case {
    std::string type;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"t", "", "DSSEv1 1 t 0 "},
      {"application/vnd.mosaicor.root+json", "{}",
       "DSSEv1 34 application/vnd.mosaicor.root+json 2 {}"},
      // Lengths count bytes, not characters, and the body is taken as is.
      {"x", "\xc3\xa9 \n", "DSSEv1 1 x 4 \xc3\xa9 \n"},
      {"", std::string(10, 'a'), "DSSEv1 0  10 aaaaaaaaaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pre_authentication_encoding(c.type, c.body), c.expected) << c.expected;
  }
}

TEST(EnvelopeTest, Base64IsStrict) {
  EXPECT_EQ(base64_encode(as_bytes("ab")), "YWI=");
  EXPECT_EQ(base64_decode("YWI="), std::vector<uint8_t>({'a', 'b'}));
  EXPECT_EQ(base64_decode(""), std::vector<uint8_t>());
  for (const char* text : {"YWI", "YW I=", "YWI=\n", "Y=I=", "====", "YW*=", "YWJj====" }) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(EnvelopeTest, KeysSignAndVerify) {
  const PrivateKey key = new_key();
  const PublicKey pub = key.public_key();
  EXPECT_EQ(PublicKey::from_text(pub.text()), pub);
  EXPECT_EQ(pub.keyid().size(), 64u);
  EXPECT_EQ(pub.keyid(), PrivateKey::from_pem(key.to_pem())->public_key().keyid());

  const std::vector<uint8_t> sig = key.sign(as_bytes("message"));
  EXPECT_TRUE(pub.verifies(as_bytes("message"), sig));
  EXPECT_FALSE(pub.verifies(as_bytes("messagE"), sig));
  EXPECT_FALSE(new_key().public_key().verifies(as_bytes("message"), sig));
  EXPECT_FALSE(pub.verifies(as_bytes("message"), std::span(sig).first(63)));

  EXPECT_FALSE(PublicKey::from_text("YWI="));  // two bytes
  EXPECT_FALSE(PrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(EnvelopeTest, RoundTripAndSignatures) {
  const PrivateKey a = new_key(), b = new_key(), stranger = new_key();
  const PrivateKey* signers[] = {&a, &b, &stranger};
  const Envelope envelope = sign_envelope(kRootPayloadType, "{\"x\": 1}\n", signers);
  const std::string text = encode_envelope(envelope);
  EXPECT_TRUE(is_envelope(text));
  EXPECT_FALSE(is_envelope("{\"version\": 3}"));
  auto decoded = decode_envelope(text, kRootPayloadType);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, envelope);

  const PublicKey known[] = {a.public_key(), b.public_key()};
  SignatureTally tally = tally_signatures(*decoded, known);
  EXPECT_EQ(tally.valid, (std::set{a.public_key().keyid(), b.public_key().keyid()}));
  EXPECT_EQ(tally.unknown, 1u);

  // One byte of payload changed: every known signature fails.
  decoded->payload[2] = 'y';
  tally = tally_signatures(*decoded, known);
  EXPECT_TRUE(tally.valid.empty());
  EXPECT_EQ(tally.failed.size(), 2u);
}

TEST(EnvelopeTest, DecodingRefusals) {
  const PrivateKey key = new_key();
  const PrivateKey* signers[] = {&key};
  const std::string good = encode_envelope(sign_envelope(kManifestPayloadType, "{}", signers));
  std::string sigs;
  for (size_t i = 0; i <= kMaxSignatures; ++i) {
    sigs += std::string(i ? "," : "") + R"({"keyid": "k", "sig": ""})";
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {good, ""},
      {std::string(kEnvelopeMaxBytes + 1, ' '), "envelope is larger than 67108864 bytes"},
      {"[]", "envelope is not a JSON object"},
      {R"({"payload": "", "signatures": []})", "envelope has no text member payloadType"},
      {R"({"payloadType": "application/vnd.mosaicor.root+json", "payload": "", "signatures": []})",
       "envelope holds application/vnd.mosaicor.root+json, not application/vnd.mosaicor.manifest+json"},
      {R"({"payloadType": "application/vnd.mosaicor.manifest+json", "payload": "e30", "signatures": []})",
       "envelope member payload is not base64"},
      {R"({"payloadType": "application/vnd.mosaicor.manifest+json", "payload": "e30=", "signatures": {}})",
       "envelope has no list member signatures"},
      {R"({"payloadType": "application/vnd.mosaicor.manifest+json", "payload": "e30=", "signatures": [)" +
           sigs + "]}",
       "envelope has 17 signatures; at most 16 are read"},
      {R"({"payloadType": "application/vnd.mosaicor.manifest+json", "payload": "e30=", "signatures": [{"sig": ""}]})",
       "signature has no text member keyid"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_envelope(c.text, kManifestPayloadType);
    EXPECT_EQ(decoded ? "" : decoded.error(), c.error) << c.text.substr(0, 200);
  }
}

TEST(EnvelopeTest, KeyFiles) {
  TempDir dir;
  const std::string path = dir.file("release.pem");
  const PrivateKey key = new_key();
  ASSERT_TRUE(write_private_key_file(path, key));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(read_file(path).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  auto read = read_private_key_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->public_key(), key.public_key());

  // Never replaced: the first key would be lost.
  EXPECT_EQ(write_private_key_file(path, new_key()).error(),
            "key file \"" + path + "\" exists already; it is never replaced");
  EXPECT_EQ(read_private_key_file(path)->public_key(), key.public_key());

  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (const Case c : {Case{0400, true}, Case{0600, true}, Case{0640, false}, Case{0604, false},
                       Case{0644, false}, Case{0620, true}}) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto result = read_private_key_file(path);
    EXPECT_EQ(result.has_value(), c.accepted) << std::oct << c.mode;
    if (!c.accepted) {
      EXPECT_EQ(result.error(), fmt::format("key file \"{}\" may be read by others (mode {:04o}); "
                                            "make it private with chmod 600", path, c.mode));
    }
  }
  write_file(dir.file("other.pem"), "not a key");
  ::chmod(dir.file("other.pem").c_str(), 0600);
  EXPECT_EQ(read_private_key_file(dir.file("other.pem")).error(),
            "key file \"" + dir.file("other.pem") + "\": not a PEM private key");
}

}  // namespace
}  // namespace mosaicor
