// mosaicor-inspect, run as a process over small output trees built here with
// the manifest library, and over archives built with the stream writer.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/archive/qma_writer.h"
#include "manifest/catalog.h"
#include "manifest/digest.h"
#include "manifest/manifest_v1.h"
#include "manifest/manifest_v2.h"
#include "manifest/shard_key.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;

ProcessResult inspect(const std::vector<std::string>& args) {
  return run_process(MOSAICOR_INSPECT_BIN, args);
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

DigestPrefix digest16(const std::string& content) {
  const Sha256Digest full = sha256(bytes_of(content));
  DigestPrefix out;
  std::copy_n(full.begin(), 16, out.begin());
  return out;
}

std::string hex16(const std::string& content) { return hex_encode_16(digest16(content)); }

// shards/{p}/{h}.bin of a content, as the schema 2 layout names it.
std::string shard_v2(const std::string& content) {
  const std::string h = hex16(content);
  return fmt::format("shards/{}/{}.bin", h.substr(0, 2), h);
}

std::string link_v2(const std::string& label, uint32_t file_id) {
  return fmt::format("shards/{}/0x{:08X}.bin", namespace_slug(label), file_id);
}

void write_catalog(const fs::path& path, const NamespaceCatalog& catalog) {
  fs::create_directories(path.parent_path());
  auto fd = create_truncate(path.string());
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(catalog.write_to(fd->get()).has_value());
}

void relink(const fs::path& link, const std::string& target) {
  fs::remove(link);
  fs::create_symlink(target, link);
}

struct Resource {
  std::string label;
  uint32_t file_id;
  std::string content;
};

// Two namespaces share the content "hello", so one shard serves two links.
const std::vector<Resource> kResources = {
    {"eor/cell", 0xA9B4FFFE, "landblock info"},
    {"eor/portal", 0x01000001, "hello"},
    {"eor/portal", 0x01000002, "a larger model, some bytes"},
    {"quillmarsh/core", 0x00000007, "hello"},
};
const std::string kBootPack = "boot pack bytes";

void build_v2(const fs::path& dir) {
  std::map<std::string, std::vector<CatalogEntry>> grouping;
  for (const Resource& r : kResources) {
    write_file(dir / shard_v2(r.content), r.content);
    const fs::path link = dir / link_v2(r.label, r.file_id);
    fs::create_directories(link.parent_path());
    fs::create_symlink("../" + shard_v2(r.content).substr(7), link);
    grouping[r.label].push_back({digest16(r.content), r.content.size(), r.file_id});
  }
  ManifestV2 m;
  m.generated_at = "2026-03-01T08:05:09Z";
  for (auto& [label, entries] : grouping) {
    write_catalog(dir / "manifest" / (namespace_slug(label) + ".bin"),
                  NamespaceCatalog::create(label, 0, std::move(entries)));
    m.namespaces.push_back(label);
  }
  write_file(dir / "boot.qma", kBootPack);
  m.boot_pack = {"boot.qma", kBootPack.size(), sha256_hex(bytes_of(kBootPack))};
  write_file(dir / "manifest.json", render_manifest_v2(m).value());
}

std::string shard_v1(const std::string& content) {
  return fmt::format("shards/{}.bin", sha256_hex(bytes_of(content)));
}

void build_v1(const fs::path& dir, const std::function<void(ManifestV1&)>& edit = {}) {
  ManifestV1 m;
  m.generated_at = "2026-03-01T08:05:09Z";
  for (const Resource& r : kResources) {
    write_file(dir / shard_v1(r.content), r.content);
    m.shards.push_back({format_shard_key(r.label, r.file_id),
                        {sha256_hex(bytes_of(r.content)), r.content.size(), shard_v1(r.content)}});
  }
  std::sort(m.shards.begin(), m.shards.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  write_file(dir / "boot.qma", kBootPack);
  m.boot_pack = {"boot.qma", kBootPack.size(), sha256_hex(bytes_of(kBootPack)), {}};
  if (edit) edit(m);
  write_file(dir / "manifest.json", render_manifest_v1(m).value());
}

void flip_first_byte(const fs::path& path) {
  std::string content = read_file(path);
  content[0] ^= 0x20;
  write_file(path, content);
}

class InspectCheckTest : public ::testing::Test {
 protected:
  fs::path out() const { return tmp_.path() / "out"; }
  ProcessResult check() { return inspect({"check", out().string()}); }

  TempDir tmp_;
};

TEST_F(InspectCheckTest, ConsistentTreesPassWithASummary) {
  build_v2(out());
  ProcessResult r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("mosaicor-inspect: \"{}\" is consistent: manifest v2, 3 namespaces, "
                               "4 resources, 3 shard files, 4 convention paths, boot pack 15 bytes\n",
                               out().string()));
  EXPECT_EQ(r.err, "");

  fs::remove_all(out());
  build_v1(out());
  r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, fmt::format("mosaicor-inspect: \"{}\" is consistent: manifest v1, 4 resources, "
                               "3 shard files, boot pack 15 bytes\n",
                               out().string()));
}

// -q leaves only problems; -v lists what the check covered before the summary.
TEST_F(InspectCheckTest, QuietAndVerboseOutput) {
  build_v2(out());
  ProcessResult r = inspect({"-q", "check", out().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = inspect({"-v", "check", out().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("manifest schema: 2\nnamespaces: 3\nresources listed: 4\n"
                                "shard files verified: 3\nconvention paths verified: 4\n"
                                "boot pack: 15 bytes\nmosaicor-inspect: "))
      << r.out;

  flip_first_byte(out() / "boot.qma");
  r = inspect({"-q", "check", out().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("boot.qma"), std::string::npos) << r.out;
}

// Schemas 1 and 2 number no releases: --json says so with null.
TEST_F(InspectCheckTest, JsonOfAnUnnumberedSchemaHasNoRelease) {
  for (const int schema : {1, 2}) {
    SCOPED_TRACE(schema);
    fs::remove_all(out());
    schema == 1 ? build_v1(out()) : build_v2(out());
    const ProcessResult r = inspect({"check", out().string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc.at("manifest_version"), schema);
    EXPECT_TRUE(doc.at("release").is_null()) << r.out;
  }
}

TEST_F(InspectCheckTest, LeftoversOfEarlierBakesCopiesAndReleasesAreNoProblem) {
  build_v2(out());
  // The form an object store holds: the shard's bytes at a convention path,
  // and earlier releases' documents beside the tree.
  fs::remove(out() / link_v2("quillmarsh/core", 7));
  write_file(out() / link_v2("quillmarsh/core", 7), "hello");
  write_file(out() / "releases/2026-02-01T00:00:00Z/manifest.json", "{}");
  // A resource that an earlier bake published and this one dropped: its
  // shard and link stay, unlisted but intact; so does a schema 1 shard.
  write_file(out() / shard_v2("gone"), "gone");
  fs::create_symlink("../" + shard_v2("gone").substr(7), out() / link_v2("eor/portal", 0x01000099));
  write_file(out() / shard_v1("gone"), "gone");
  const ProcessResult r = check();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("4 resources, 4 shard files, 5 convention paths"), std::string::npos) << r.out;
}

struct DamageCase {
  const char* name;
  std::function<void(const fs::path&)> damage;
  // The one problem line expected, or its beginning when it ends in "...".
  std::string line;
};

void expect_one_problem(const ProcessResult& r, const DamageCase& c, const fs::path& dir) {
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const std::string got = r.out.substr(0, r.out.size() - 1);
  if (c.line.ends_with("...")) {
    const std::string prefix = c.line.substr(0, c.line.size() - 3);
    EXPECT_EQ(got.substr(0, prefix.size()), prefix);
  } else {
    EXPECT_EQ(got, c.line);
  }
  EXPECT_EQ(r.err, fmt::format("mosaicor-inspect: 1 problem(s) in \"{}\"\n", dir.string()));
}

TEST_F(InspectCheckTest, FindsEachKindOfDamageInASchema2Tree) {
  const std::string hello = shard_v2("hello");
  const std::string model = shard_v2("a larger model, some bytes");
  const std::string cell = shard_v2("landblock info");
  const std::string nowhere = "../00/" + std::string(32, '0') + ".bin";
  const DamageCase cases[] = {
      {"flipped byte in a shard", [&](const fs::path& d) { flip_first_byte(d / hello); },
       fmt::format("\"{}\": content digest {} does not match its name", hello, hex16("Hello"))},
      {"missing shard", [&](const fs::path& d) { fs::remove(d / model); },
       fmt::format("\"{}\": missing, but \"eor/portal:0x01000002\" lies in it", model)},
      {"dangling link",
       [&](const fs::path& d) { relink(d / link_v2("eor/portal", 0x01000001), nowhere); },
       fmt::format("\"shards/eor-portal/0x01000001.bin\": points to \"{}\", but the shard of "
                   "\"eor/portal:0x01000001\" is ../{}",
                   nowhere, hello.substr(7))},
      {"dangling link of no listed resource",
       [&](const fs::path& d) {
         fs::create_symlink("../ab/ab" + std::string(30, '0') + ".bin", d / link_v2("eor/portal", 3));
       },
       fmt::format("\"shards/eor-portal/0x00000003.bin\": dangling: \"shards/ab/ab{}.bin\" does not "
                   "exist",
                   std::string(30, '0'))},
      {"copy of other bytes at a convention path",
       [&](const fs::path& d) {
         fs::remove(d / link_v2("quillmarsh/core", 7));
         write_file(d / link_v2("quillmarsh/core", 7), "hellO");
       },
       "\"shards/quillmarsh-core/0x00000007.bin\": does not deliver the bytes of "
       "\"quillmarsh/core:0x00000007\""},
      {"link leading outside the tree",
       [&](const fs::path& d) { relink(d / link_v2("eor/portal", 0x01000002), "../../../secret"); },
       fmt::format("\"shards/eor-portal/0x01000002.bin\": points to \"../../../secret\", but the "
                   "shard of \"eor/portal:0x01000002\" is ../{}",
                   model.substr(7))},
      {"missing link", [&](const fs::path& d) { fs::remove(d / link_v2("eor/cell", 0xA9B4FFFE)); },
       "\"shards/eor-cell/0xA9B4FFFE.bin\": missing: the convention path of "
       "\"eor/cell:0xA9B4FFFE\""},
      {"truncated catalog",
       [&](const fs::path& d) {
         const fs::path catalog = d / "manifest/eor-cell.bin";
         fs::resize_file(catalog, fs::file_size(catalog) - 1);
       },
       "\"manifest/eor-cell.bin\": truncated or damaged: it ends with ..."},
      {"missing catalog", [&](const fs::path& d) { fs::remove(d / "manifest/quillmarsh-core.bin"); },
       "\"manifest/quillmarsh-core.bin\": cannot be read: No such file or directory"},
      {"catalog size disagrees with the shard",
       [&](const fs::path& d) {
         write_catalog(d / "manifest/eor-cell.bin",
                       NamespaceCatalog::create("eor/cell", 0, {{digest16("landblock info"), 15, 0xA9B4FFFE}}));
       },
       fmt::format("\"{}\": holds 14 bytes, but the catalog says 15 for \"eor/cell:0xA9B4FFFE\"", cell)},
      {"shard under the wrong prefix",
       [&](const fs::path& d) {
         write_file(d / "shards/00" / hello.substr(10), "hello");
       },
       fmt::format("\"shards/00/{}\": lies under shards/00/, but its name belongs under shards/{}/",
                   hello.substr(10), hello.substr(7, 2))},
      {"changed boot pack",
       [&](const fs::path& d) { flip_first_byte(d / "boot.qma"); },
       fmt::format("\"boot.qma\": SHA-256 is {}, but the manifest says {}",
                   sha256_hex(bytes_of("Boot pack bytes")), sha256_hex(bytes_of(kBootPack)))},
      {"longer boot pack",
       [&](const fs::path& d) { write_file(d / "boot.qma", kBootPack + "!"); },
       "\"boot.qma\": holds 16 bytes, but the manifest says 15"},
      {"manifest not JSON", [&](const fs::path& d) { write_file(d / "manifest.json", "{"); },
       "\"manifest.json\": not valid JSON: ..."},
      {"manifest with a mistyped member",
       [&](const fs::path& d) {
         std::string text = read_file(d / "manifest.json");
         text.replace(text.find("\"size\": 15"), 10, "\"size\": \"15\"");
         write_file(d / "manifest.json", text);
       },
       "\"manifest.json\": field 'boot_pack.size' must be an unsigned integer, found a string"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    build_v2(out());
    c.damage(out());
    expect_one_problem(check(), c, out());
  }
}

TEST_F(InspectCheckTest, FindsEachKindOfDamageInASchema1Tree) {
  const std::string cell = shard_v1("landblock info");
  struct V1Case {
    DamageCase damage;
    std::function<void(ManifestV1&)> edit;
  };
  const V1Case cases[] = {
      {{"flipped byte in a shard", [&](const fs::path& d) { flip_first_byte(d / cell); },
        fmt::format("\"{}\": content digest {} does not match its name", cell,
                    sha256_hex(bytes_of("Landblock info")))}},
      {{"missing shard", [&](const fs::path& d) { fs::remove(d / cell); },
        fmt::format("\"{}\": missing, but shards member \"eor/cell:0xA9B4FFFE\" lies in it", cell)}},
      {{"changed boot pack", [&](const fs::path& d) { write_file(d / "boot.qma", "other"); },
        "\"boot.qma\": holds 5 bytes, but the manifest says 15"}},
      {{"url not named by the digest", {},
        fmt::format("\"manifest.json\": shards member \"eor/cell:0xA9B4FFFE\": url \"shards/x.bin\" "
                    "should be \"{}\"",
                    cell)},
       [](ManifestV1& m) { m.shards[0].second.url = "shards/x.bin"; }},
      {{"size disagrees with the shard", {},
        fmt::format("\"{}\": holds 14 bytes, but shards member \"eor/cell:0xA9B4FFFE\" says 99", cell)},
       [](ManifestV1& m) { m.shards[0].second.size = 99; }},
      {{"digest that is no digest", {},
        "\"manifest.json\": shards member \"eor/cell:0xA9B4FFFE\": sha256 \"../../x\" is not 64 "
        "lower-case hex digits"},
       [](ManifestV1& m) { m.shards[0].second.sha256 = "../../x"; }},
      {{"boot pack outside the directory", {},
        "\"manifest.json\": boot_pack url \"../boot.qma\" is not a path inside the tree"},
       [](ManifestV1& m) { m.boot_pack.url = "../boot.qma"; }},
  };
  for (const V1Case& c : cases) {
    SCOPED_TRACE(c.damage.name);
    fs::remove_all(out());
    build_v1(out(), c.edit);
    if (c.damage.damage) c.damage.damage(out());
    expect_one_problem(check(), c.damage, out());
  }
}

// Files are read relative to a handle on the directory, so a directory
// whose own path is close to PATH_MAX is checked like any other.
TEST_F(InspectCheckTest, DirectoryWithALongPath) {
  build_v2(out());
  fs::path deep = tmp_.path();
  while (deep.string().size() < 4060 - 200) deep /= std::string(199, 'd');
  deep /= std::string(4060 - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size(), 4060u);
  fs::create_directories(deep.parent_path());
  fs::rename(out(), deep);
  const ProcessResult r = inspect({"check", deep.string()});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 500);
}

TEST_F(InspectCheckTest, MissingDirectoryOrManifest) {
  ProcessResult r = check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("Error: read \"{}\": No such file or directory\n", out().string()));

  fs::create_directories(out());
  r = check();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\"manifest.json\": cannot be read: No such file or directory\n");
}

TEST(InspectCatalogTest, ListsEntriesOrRefusesADamagedFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "eor-portal.bin";
  write_catalog(path, NamespaceCatalog::create("eor/portal", 0,
                                               {{digest16("b"), 300, 0x01000010},
                                                {digest16("a"), 5, 0x01000001}}));
  ProcessResult r = inspect({"catalog", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("0x01000001 {} 5\n0x01000010 {} 300\n", hex16("a"), hex16("b")));

  flip_first_byte(path);
  r = inspect({"catalog", path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("Error: catalog \"{}\": not a namespace catalog: it begins with 71 4d "
                               "4e 53 instead of \"QMNS\"\n",
                               path.string()));
}

class InspectQmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto writer = QmaStreamWriter::create(archive());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->add("eor/portal", 0x01000002, 7, Bytes(1000, 'z')).has_value());
    ASSERT_TRUE(writer->add("eor/cell", 0xA9B4FFFE, 0, Bytes{1, 2, 3}).has_value());
    ASSERT_TRUE(std::move(*writer).finish().has_value());
  }
  std::string archive() const { return tmp_.file("boot.qma"); }

  TempDir tmp_;
};

TEST_F(InspectQmaTest, ListsEntriesInIndexOrder) {
  const ProcessResult r = inspect({"qma", "list", archive()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The 1000 repeated bytes are stored as a much shorter zstd frame.
  const size_t second = r.out.find('\n') + 1;
  EXPECT_EQ(r.out.substr(0, second),
            "eor/cell:0xA9B4FFFE type=0x00000000 size=3 stored=3 flags=0x00\n");
  const std::string portal = r.out.substr(second);
  EXPECT_TRUE(portal.starts_with("eor/portal:0x01000002 type=0x00000007 size=1000 stored="))
      << portal;
  EXPECT_TRUE(portal.ends_with(" flags=0x01\n")) << portal;
  const size_t stored = portal.find("stored=") + 7;
  EXPECT_LT(std::stoul(portal.substr(stored, portal.find(' ', stored) - stored)), 1000u) << portal;
}

TEST_F(InspectQmaTest, ExtractsOneResource) {
  ProcessResult r = inspect({"qma", "extract", archive(), "eor/portal", "0x01000002"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(1000, 'z'));

  const std::string out = tmp_.file("cell.bin");
  r = inspect({"qma", "extract", archive(), "eor/cell", "a9b4fffe", "-o", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(out), std::string("\x01\x02\x03"));

  r = inspect({"qma", "extract", archive(), "eor/cell", "0x1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: \"{}\": eor/cell:0x00000001: {}\n", archive(),
                               DatError::not_found(1).to_string()));

  r = inspect({"qma", "list", tmp_.file("absent.qma")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: \"" + tmp_.file("absent.qma") + "\": ")) << r.err;
}

TEST(InspectUsageTest, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"check"}, {"bogus"}, {"qma"}, {"qma", "extract", "f.qma", "eor/cell"},
      {"qma", "extract", "f.qma", "eor/cell", "xyz"}, {"catalog", "a", "b"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const ProcessResult r = inspect(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  }
  const ProcessResult help = inspect({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("check"), std::string::npos);
}

}  // namespace
}  // namespace mosaicor
