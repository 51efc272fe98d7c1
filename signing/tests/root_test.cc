// root.json: its payload, and the chain of versions a client walks from the
// key it pins to the newest version.
#include "signing/root.h"

#include <map>

#include <gtest/gtest.h>

namespace mosaicor {
namespace {

PrivateKey new_key() { return *PrivateKey::generate(); }

RootPayload root_of(uint64_t version, const PrivateKey& root_key, const PrivateKey& release) {
  return RootPayload{version, root_key.public_key(), {release.public_key()}, 1};
}

// A remote's roots/ by version.
struct Roots {
  std::map<uint64_t, std::string> files;

  void add(const RootPayload& root, const PrivateKey& key, const PrivateKey* previous = nullptr) {
    files[root.version] = encode_envelope(sign_root(root, key, previous));
  }
  RootFetch fetch() const {
    return [this](uint64_t v) -> std::expected<std::string, std::string> {
      auto it = files.find(v);
      if (it == files.end()) return std::unexpected(root_version_path(v) + " is not there");
      return it->second;
    };
  }
};

TEST(RootTest, PayloadRoundTripAndRefusals) {
  const PrivateKey root_key = new_key(), a = new_key(), b = new_key();
  const RootPayload root{4, root_key.public_key(), {a.public_key(), b.public_key()}, 2};
  EXPECT_EQ(parse_root_payload(render_root_payload(root)), root);

  const std::string key = R"({"keyid": ")" + a.public_key().keyid() + R"(", "public_key": ")" +
                          a.public_key().text() + R"("})";
  const std::string wrong_id = R"({"keyid": ")" + b.public_key().keyid() + R"(", "public_key": ")" +
                               a.public_key().text() + R"("})";
  auto doc = [&](std::string type, std::string version, std::string keys, std::string threshold) {
    return R"({"type": )" + type + R"(, "version": )" + version + R"(, "root_key": )" + key +
           R"(, "release_keys": [)" + keys + R"(], "threshold": )" + threshold + "}";
  };
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {doc("\"root\"", "1", key, "1"), ""},
      {doc("\"release\"", "1", key, "1"), "root payload type is not \"root\""},
      {doc("\"root\"", "0", key, "1"), "root version must be an integer of at least 1"},
      {doc("\"root\"", "1", key, "2"), "root threshold must be from 1 to 1, the release keys listed"},
      {doc("\"root\"", "1", key, "0"), "root threshold must be from 1 to 1, the release keys listed"},
      {doc("\"root\"", "1", "", "1"), "root threshold must be from 1 to 0, the release keys listed"},
      {doc("\"root\"", "1", wrong_id, "1"),
       "release_keys[0]: keyid is not the SHA-256 of its public key"},
      {doc("\"root\"", "1", key + "," + key, "1"),
       "release key " + a.public_key().keyid() + " is listed twice"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_root_payload(c.json);
    EXPECT_EQ(parsed ? "" : parsed.error(), c.error) << c.json;
  }
}

TEST(RootTest, ChainFollowsRotationsFromThePinnedKey) {
  const PrivateKey k1 = new_key(), k2 = new_key(), k3 = new_key();
  const PrivateKey r1 = new_key(), r2 = new_key();
  Roots roots;
  roots.add(root_of(1, k1, r1), k1);
  roots.add(root_of(2, k1, r2), k1);       // new release key, same root key: one signature
  roots.add(root_of(3, k2, r2), k2, &k1);  // rotation
  roots.add(root_of(4, k3, r2), k3, &k2);

  auto newest = verify_root_chain(k1.public_key(), 4, roots.fetch());
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(*newest, root_of(4, k3, r2));
  EXPECT_EQ(sign_root(root_of(2, k1, r2), k1).signatures.size(), 1u);

  // A client that pinned a later key passes over the versions before it.
  EXPECT_EQ(verify_root_chain(k2.public_key(), 4, roots.fetch()), root_of(4, k3, r2));
  // root.json claiming fewer versions leaves the client on that version.
  EXPECT_EQ(verify_root_chain(k1.public_key(), 2, roots.fetch()), root_of(2, k1, r2));
}

TEST(RootTest, ChainRefusals) {
  const PrivateKey k1 = new_key(), k2 = new_key(), thief = new_key(), r = new_key();
  struct Case {
    const char* what;
    std::function<void(Roots&)> edit;
    const PrivateKey* pinned;
    std::string error;
  };
  const Case cases[] = {
      {"rotation signed only by the new key",
       [&](Roots& roots) { roots.add(root_of(2, thief, r), thief); }, &k1,
       "root version 2 is not signed by the root key of version 1"},
      {"rotation not signed by the new key",
       [&](Roots& roots) {
         Envelope e = sign_root(root_of(2, k2, r), k2, &k1);
         e.signatures.pop_back();
         roots.files[2] = encode_envelope(e);
       },
       &k1, "root version 2 is not signed by its own root key"},
      {"payload changed after signing",
       [&](Roots& roots) {
         Envelope e = sign_root(root_of(2, k1, r), k1);
         e.payload = render_root_payload(root_of(2, k1, thief));
         roots.files[2] = encode_envelope(e);
       },
       &k1, "root version 2 is not signed by the root key of version 1"},
      {"file of one version holding another",
       [&](Roots& roots) { roots.files[2] = roots.files[1]; }, &k1,
       "roots/2.root.json holds root version 1"},
      {"version missing", [&](Roots& roots) { roots.files.erase(2); }, &k1,
       "roots/2.root.json is not there"},
      {"pinned key nowhere", [&](Roots& roots) { roots.add(root_of(2, k1, r), k1); }, &k2,
       "no root version up to 2 has the pinned root key " + k2.public_key().keyid()},
      {"pinned key on a version not signed by it",
       [&](Roots& roots) { roots.add(root_of(2, k2, r), k1); }, &k2,
       "no root version up to 2 has the pinned root key " + k2.public_key().keyid()},
  };
  for (const Case& c : cases) {
    Roots roots;
    roots.add(root_of(1, k1, r), k1);
    c.edit(roots);
    auto chain = verify_root_chain(c.pinned->public_key(), 2, roots.fetch());
    EXPECT_EQ(chain ? "" : chain.error(), c.error) << c.what;
  }
  Roots roots;
  EXPECT_EQ(verify_root_chain(k1.public_key(), kMaxRootVersions + 1, roots.fetch()).error(),
            "root version 1001 is beyond the 1000 versions a client walks");
}

}  // namespace
}  // namespace mosaicor
