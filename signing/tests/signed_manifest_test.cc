// The signed manifest payload, the checks a client makes of it, and the
// state file that remembers what it has seen.
#include "signing/signed_manifest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "manifest/timestamp.h"
#include "signing/release_state.h"

namespace mosaicor {
namespace {

PrivateKey new_key() { return *PrivateKey::generate(); }

const int64_t kNow = *seconds_from_iso_8601("2027-01-01T00:00:00Z");

TEST(SignedManifestTest, PayloadKeepsTheManifestBytes) {
  const std::string manifest = "{\n  \"version\": 3,\n  \"release\": 7\n}";
  const SignedManifest payload{"beta", 9, "2027-01-12T08:05:09Z", manifest};
  const std::string text = render_signed_manifest(payload);
  EXPECT_NE(text.find(manifest), std::string::npos);
  EXPECT_EQ(parse_signed_manifest(text), payload);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"channel": "Beta", "version": 1, "expires": "2027-01-12T08:05:09Z", "manifest": {}})",
       "signed payload channel \"Beta\": a channel name holds only a-z, 0-9, '.', '_' and '-'"},
      {R"({"channel": "beta", "version": 0, "expires": "2027-01-12T08:05:09Z", "manifest": {}})",
       "signed payload version must be an integer of at least 1"},
      {R"({"channel": "beta", "version": 1, "expires": "2027-01-12", "manifest": {}})",
       "signed payload expires must be a time like 2027-01-12T08:05:09Z"},
      {R"({"channel": "beta", "version": 1, "expires": "2027-01-12T08:05:09Z", "manifest": "{}"})",
       "signed payload has no manifest object"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_signed_manifest(c.json).error(), c.error) << c.json;
}

TEST(SignedManifestTest, ChannelNamesAndPaths) {
  EXPECT_EQ(channel_manifest_path("default"), "manifest.json");
  EXPECT_EQ(channel_manifest_path("beta-2"), "channels/beta-2/manifest.json");
  for (const char* name : {"default", "stable", "a.b_c-9", "x"}) EXPECT_EQ(channel_problem(name), "") << name;
  for (const std::string& name : std::vector<std::string>{"", "..", ".", "Beta", "a/b", "a b", "é", std::string(65, 'a')}) {
    EXPECT_NE(channel_problem(name), "") << name;
  }
}

// A root with two release keys of which both must sign.
struct Fixture {
  PrivateKey root_key = new_key(), a = new_key(), b = new_key(), stranger = new_key();
  RootPayload root{1, root_key.public_key(), {a.public_key(), b.public_key()}, 2};

  Envelope sign(const SignedManifest& payload, std::vector<const PrivateKey*> keys) const {
    return sign_envelope(kManifestPayloadType, render_signed_manifest(payload), keys);
  }
};

TEST(SignedManifestTest, ClientChecks) {
  const Fixture f;
  const SignedManifest good{"stable", 9, "2027-01-01T00:00:00Z", "{\n  \"version\": 3\n}"};
  auto altered = [&] {
    Envelope e = f.sign(good, {&f.a, &f.b});
    e.payload[e.payload.find("9,")] = '8';
    return e;
  };
  struct Case {
    const char* what;
    Envelope envelope;
    std::string channel = "stable";
    SeenVersions seen = {};
    int64_t now = kNow;
    std::string error;
  };
  const std::string a_id = f.a.public_key().keyid();
  const Case cases[] = {
      {"both keys", f.sign(good, {&f.a, &f.b})},
      {"a stranger besides", f.sign(good, {&f.stranger, &f.a, &f.b})},
      {"the same version again", f.sign(good, {&f.a, &f.b}), "stable", {0, 9}},
      {"within the clock skew", f.sign(good, {&f.a, &f.b}), "stable", {}, kNow + 300},
      {"one key short of the threshold", f.sign(good, {&f.a}), "stable", {}, kNow,
       "release has 1 valid signatures; the root asks for 2"},
      {"one key twice", f.sign(good, {&f.a, &f.a}), "stable", {}, kNow,
       "release has 1 valid signatures; the root asks for 2"},
      {"a key not in the root", f.sign(good, {&f.a, &f.stranger}), "stable", {}, kNow,
       "signature by an unknown key"},
      {"payload altered by a byte", altered(), "stable", {}, kNow,
       "signature by key " + a_id + " does not verify"},
      {"another channel", f.sign(good, {&f.a, &f.b}), "beta", {}, kNow,
       "release is for channel stable, not beta"},
      {"older than seen", f.sign(good, {&f.a, &f.b}), "stable", {0, 10}, kNow,
       "release version 9 is older than version 10 already seen"},
      {"expired", f.sign(good, {&f.a, &f.b}), "stable", {}, kNow + 301,
       "release expired at 2027-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto checked = verify_signed_manifest(c.envelope, f.root, c.channel, c.seen, c.now);
    EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.what;
    if (checked) {
      EXPECT_EQ(*checked, good);
    }
  }
  EXPECT_EQ(check_root_version(2, {3, 0}).error(), "root version 2 is older than version 3 already seen");
  EXPECT_TRUE(check_root_version(3, {3, 0}));
}

TEST(SignedManifestTest, StateFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  EXPECT_EQ(read_release_state(path), ReleaseState{});  // no file yet

  ReleaseState state;
  state.record(2, "default", 5);
  state.record(1, "default", 3);  // never lowered
  state.record(1, "beta", 1);
  EXPECT_EQ(state.seen("default").channel_version, 5u);
  EXPECT_EQ(state.seen("stable").channel_version, 0u);
  ASSERT_TRUE(write_release_state(path, state));
  EXPECT_EQ(read_release_state(path), state);
  EXPECT_EQ(read_file(path), "{\n  \"root_version\": 2,\n  \"channels\": {\n    \"beta\": 1,\n"
                             "    \"default\": 5\n  }\n}\n");
  // Only the state file is left: the temporary name was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()), 1);

  for (const char* text : {"", "[]", R"({"root_version": 1})", R"({"root_version": -1, "channels": {}})",
                           R"({"root_version": 1, "channels": {"a": "1"}})"}) {
    write_file(path, text);
    EXPECT_EQ(read_release_state(path).error(),
              "state file \"" + path + "\": not {\"root_version\": N, \"channels\": {\"NAME\": N, ...}}")
        << text;
  }
  // A directory in the way of the rename: the error names the file, and no
  // temporary file stays behind.
  std::filesystem::remove(path);
  std::filesystem::create_directories(dir.file("state.json/x"));
  EXPECT_FALSE(write_release_state(path, state));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace mosaicor
