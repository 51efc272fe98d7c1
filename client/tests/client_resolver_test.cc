/*
 * Tests ShardResolver over a DirectoryTransport rooted in a temporary directory, plus the URL
 * template helpers. Each test writes manifest.json, catalogs or shards into the tree, opens a
 * resolver on the fixture's transport, and checks the paths, bytes, error kinds and messages it
 * returns. Schema 1 manifests resolve through their shards member, and schema 2 through
 * per-namespace catalogs. Schema 3 is refused outright. Every fixture member shares one directory.
 */
#include "client/shard_resolver.h"

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/testing/file_contents.h"
#include "common/testing/temp_dir.h"
#include "client/directory_transport.h"
#include "manifest/digest.h"
#include "manifest/layout.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

// Truncates the SHA-256 of `content` to its first 16 bytes, the form catalog entries take and
// shard paths are built from.
DigestPrefix digest16(std::string_view content) {
  const Sha256Digest full = sha256({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
  DigestPrefix out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

class ClientResolverTest : public ::testing::Test {
 protected:
  Transport& transport() {
    // Opened on first use, so a test may write its tree first; value() throws if the directory
    // cannot be opened.
    if (!transport_) transport_ = std::move(DirectoryTransport::open(dir_).value());
    return *transport_;
  }

  void write(const std::string& relative, std::string_view text) {
    write_file(tmp_.file(relative), text);
  }

  void write_catalog(const std::string& relative, const NamespaceCatalog& catalog) {
    // Catalogs lie below manifest/, whose directory may not exist yet.
    fs::create_directories((fs::path(dir_) / relative).parent_path());
    auto fd = create_truncate((fs::path(dir_) / relative).string());
    // An ASSERT here returns only from this helper, not from the test that called it.
    ASSERT_TRUE(fd.has_value());
    ASSERT_TRUE(catalog.write_to(fd->get()).has_value());
  }

  TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ exists before its path is read here.
  std::string dir_ = tmp_.path().string();
  std::unique_ptr<DirectoryTransport> transport_;
};

// Two namespaces: one with a real catalog of two entries, one whose catalog is 21 bytes of junk.
// Opening still succeeds, and the bad catalog fails only when a lookup needs it.
TEST_F(ClientResolverTest, Schema2GoesThroughTheCatalog) {
  ManifestV2 m;
  m.namespaces = {"eor/portal", "quillmarsh/core"};
  write("manifest.json", render_manifest_v2(m).value());
  write_catalog("manifest/eor-portal.bin",
                NamespaceCatalog::create("eor/portal", 0,
                                         {{digest16("hello"), 5, 0x01000001},
                                          {digest16("other"), 5, 0x01000010}}));
  write("manifest/quillmarsh-core.bin", "QMNS but nothing more");

  auto resolver = ShardResolver::open(transport());
  ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
  auto path = resolver->shard_path("eor/portal", 0x01000001);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // The first 16 bytes of the SHA-256 of "hello".
  EXPECT_EQ(*path, "shards/2c/2cf24dba5fb0a30e26e83b2ac5b9e29e.bin");
  // The catalog template turns each slash of the namespace into a dash.
  EXPECT_EQ(resolver->catalog_path("quillmarsh/core").value(), "manifest/quillmarsh-core.bin");

  struct Case {
    std::string label;
    uint32_t file_id;
    ClientError::Kind kind;
    std::string message;
  };
  // An unknown file id or namespace is kNotFound; the junk catalog is kMalformed, reported with
  // its 21-byte length.
  const Case cases[] = {
      {"eor/portal", 0x01000002, ClientError::Kind::kNotFound,
       "\"eor/portal:0x01000002\" is not in the namespace's catalog"},
      {"eor/cell", 0x01000001, ClientError::Kind::kNotFound,
       "namespace \"eor/cell\" is not in the manifest"},
      {"quillmarsh/core", 1, ClientError::Kind::kMalformed,
       "catalog \"manifest/quillmarsh-core.bin\": truncated: 21 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto missing = resolver->shard_path(c.label, c.file_id);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), c.kind);
    // Only the start of the message is compared, so text the error adds after it does not matter.
    EXPECT_EQ(missing.error().message().substr(0, c.message.size()), c.message)
        << missing.error().message();
  }

  // A catalog once read is kept: removing the file changes nothing.
  fs::remove(fs::path(dir_) / "manifest/eor-portal.bin");
  // The expected path comes from the schema 2 shard template, so this also checks that the
  // resolver fills it the same way.
  EXPECT_EQ(resolver->shard_path("eor/portal", 0x01000010).value(),
            fill_shard_url("shards/{sha256_prefix2}/{sha256}.bin", digest16("other")));
}

// The resolver fetches a resource's bytes and refuses a shard that does not
// hold them; a link at a convention path is followed only inside the tree.
TEST_F(ClientResolverTest, FetchesAndVerifiesShards) {
  // Ids 1 to 3 map to digests of "hello", "other" and "short". Their shards hold the right bytes,
  // five wrong bytes, and only four bytes.
  ManifestV2 m;
  m.namespaces = {"eor/portal"};
  write("manifest.json", render_manifest_v2(m).value());
  write_catalog("manifest/eor-portal.bin",
                NamespaceCatalog::create("eor/portal", 0,
                                         {{digest16("hello"), 5, 1}, {digest16("other"), 5, 2},
                                          {digest16("short"), 5, 3}}));
  // A literal path here pins the shard layout; the other two use layout::shard_path_v2.
  write("shards/2c/2cf24dba5fb0a30e26e83b2ac5b9e29e.bin", "hello");
  write(layout::shard_path_v2(digest16("other")), "OTHER");
  write(layout::shard_path_v2(digest16("short")), "shor");
  auto resolver = ShardResolver::open(transport());
  ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
  EXPECT_EQ(resolver->fetch("eor/portal", 1).value(), "hello");
  EXPECT_EQ(resolver->fetch("eor/portal", 2).error().message(),
            fmt::format("\"{}\" does not hold the bytes of \"eor/portal:0x00000002\"",
                        layout::shard_path_v2(digest16("other"))));
  // The size is compared before the digest: a 4-byte shard is reported by its length, not as a
  // wrong hash.
  EXPECT_EQ(resolver->fetch("eor/portal", 3).error().message(),
            fmt::format("\"{}\" holds 4 bytes, but \"eor/portal:0x00000003\" has 5",
                        layout::shard_path_v2(digest16("short"))));

  // Link 1 is relative and stays inside the tree, and link 2 points outside it. Entry 3 is a FIFO,
  // which the transport must refuse without opening, since opening a FIFO for reading can block.
  // Id 4 has no entry at all.
  fs::create_directories(fs::path(dir_) / "shards/eor-portal");
  fs::create_symlink("../2c/2cf24dba5fb0a30e26e83b2ac5b9e29e.bin",
                     fs::path(dir_) / layout::link_path("eor/portal", 1));
  fs::create_symlink("/etc/hostname", fs::path(dir_) / layout::link_path("eor/portal", 2));
  mkfifo((fs::path(dir_) / layout::link_path("eor/portal", 3)).c_str(), 0644);
  EXPECT_EQ(transport().fetch(layout::link_path("eor/portal", 1)).value().bytes, "hello");
  const std::pair<uint32_t, std::string> refused[] = {
      {2, "leads outside the directory"}, {3, "is not a regular file"}, {4, "No such file or directory"}};
  for (const auto& [file_id, cause] : refused) {
    auto fetched = transport().fetch(layout::link_path("eor/portal", file_id));
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().cause(), cause);
  }
}

TEST_F(ClientResolverTest, Schema2WithoutCatalogTemplate) {
  ManifestV2 m;
  m.namespaces = {"eor/portal"};
  m.catalog_url_template.reset();
  // Built straight from a manifest with its catalog template removed, so no manifest.json is
  // needed.
  ShardResolver resolver(transport(), m);
  auto path = resolver.shard_path("eor/portal", 1);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "the manifest gives no catalog_url_template");
}

TEST_F(ClientResolverTest, Schema3IsLeftToThePackReader) {
  auto resolver = ShardResolver::create(transport(), ManifestV3{});
  ASSERT_FALSE(resolver.has_value());
  EXPECT_EQ(resolver.error().message(), "a schema 3 tree holds its resources in packs, not shards");
}

TEST_F(ClientResolverTest, Schema1GoesThroughTheShardsMember) {
  ManifestV1 m;
  // "eor/cell2" beside "eor/cell" shows that keys match whole, not by prefix; the key is the
  // namespace, a colon and the id as eight hex digits.
  m.shards = {{"eor/cell2:0x00000001", {"aa", 1, "shards/aa.bin"}},
              {"eor/cell:0x00000001", {"bb", 2, "shards/bb.bin"}}};
  write("manifest.json", render_manifest_v1(m).value());
  auto resolver = ShardResolver::open(transport());
  ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
  EXPECT_EQ(resolver->shard_path("eor/cell", 1).value(), "shards/bb.bin");
  EXPECT_EQ(resolver->shard_path("eor/cell2", 1).value(), "shards/aa.bin");
  auto missing = resolver->shard_path("eor/cell", 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "\"eor/cell:0x00000002\" is not in the manifest");
  // Schema 1 has no catalogs, so there is no catalog path.
  EXPECT_FALSE(resolver->catalog_path("eor/cell").has_value());
}

TEST_F(ClientResolverTest, MissingManifest) {
  // Nothing was written, so manifest.json is absent.
  auto resolver = ShardResolver::open(transport());
  ASSERT_FALSE(resolver.has_value());
  EXPECT_EQ(resolver.error().kind(), ClientError::Kind::kNotFound);
  EXPECT_EQ(resolver.error().message(), "read \"manifest.json\": No such file or directory");
}

TEST(ClientTemplateTest, FillsEveryPlaceholder) {
  // Hex digits come out lowercase. {sha256_prefix2} is the first byte (ab), placeholders may
  // repeat, and {namespace_slug} replaces every slash.
  const DigestPrefix d = {0xAB, 0xCD, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  EXPECT_EQ(fill_shard_url("shards/{sha256_prefix2}/{sha256}.bin", d),
            "shards/ab/abcd0102030405060708090a0b0c0d0e.bin");
  EXPECT_EQ(fill_shard_url("{sha256}/{sha256}{sha256_prefix2}", d),
            "abcd0102030405060708090a0b0c0d0e/abcd0102030405060708090a0b0c0d0eab");
  EXPECT_EQ(fill_catalog_url("manifest/{namespace_slug}.bin", "quillmarsh/core/x"),
            "manifest/quillmarsh-core-x.bin");
}

}  // namespace
}  // namespace mosaicor
