// The schema 2 bake through the built binary: the output tree file by file,
// the manifest's text, the done line, a bake over an earlier one, namespaces
// whose slugs cannot be published, and steps that fail half way.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/byte_cursor.h"
#include "common/quote.h"
#include "common/testing/file_contents.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "dat/archive/qma_reader.h"
#include "dat/testing/world_files.h"
#include "manifest/catalog.h"
#include "manifest/digest.h"
#include "manifest/shard_key.h"
#include "common/crc32.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using spawn_world::Entry;

// First line every run prints to stdout, expected verbatim; for a refused namespace it is the
// whole of stdout.
constexpr char kStartLine[] = "mosaicor: starting (manifest v2)...\n";
// Label of the namespace only core.qma carries; its links land under the slug directory
// quillmarsh-core, as DefaultRunPublishesSchemaTwo checks.
constexpr char kCore[] = "quillmarsh/core";

// Byte-for-byte copies between text and Bytes, so shard contents can be compared with the strings
// read_file returns.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The catalog record a client expects for a resource: the leading bytes of its SHA-256 (as many as
// entry.digest holds), its byte count and its file id.
CatalogEntry catalog_entry(const Entry& resource) {
  const Sha256Digest full = sha256(resource.bytes);
  CatalogEntry entry;
  std::memcpy(entry.digest.data(), full.data(), entry.digest.size());
  entry.size = resource.bytes.size();
  entry.file_id = resource.file_id;
  return entry;
}

// "{p}/{h}.bin" of a resource's shard.
std::string shard_below_shards(const Entry& resource) {
  // Two lowercase hex digits per digest byte, joined with no separator; the first two characters
  // pick the directory, so no bytes give e3/e3b0c44298fc1c149afbf4c8996fb924.bin.
  const std::string h = fmt::format("{:02x}", fmt::join(catalog_entry(resource).digest, ""));
  return fmt::format("{}/{}.bin", h.substr(0, 2), h);
}

// Slug directory plus the file id as 0x and eight uppercase hex digits, e.g. id 7 in
// quillmarsh/core gives shards/quillmarsh-core/0x00000007.bin.
std::string link_below_out(const Entry& resource) {
  return fmt::format("shards/{}/0x{:08X}.bin", namespace_slug(resource.label), resource.file_id);
}

// Reads a catalog back as a client would, checking its frame on the way.
std::vector<CatalogEntry> decode_catalog(const std::string& file) {
  std::vector<CatalogEntry> entries;
  // 24 is the smallest frame: a 16-byte header (8 skipped, a 4-byte count, 4 more skipped) plus an
  // 8-byte trailer. Returning early keeps substr and first() in range.
  if (file.size() < 24) {
    ADD_FAILURE() << "catalog of " << file.size() << " bytes";
    return entries;
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  // The trailer is a 4-byte CRC followed by the 4-byte closing tag; the CRC, stored right after
  // body, covers everything before it, header included.
  const std::span<const uint8_t> body = bytes.first(bytes.size() - 8);
  EXPECT_EQ(file.substr(0, 6), std::string("QMNS\x01\x00", 6));
  EXPECT_EQ(file.substr(file.size() - 4), "SNMQ");
  EXPECT_EQ(ByteCursor::load<uint32_t>(bytes.data() + body.size()),
            crc32(body));

  // The cursor sees only body, so the trailer is never read as entries and remaining() reaches 0
  // exactly where the entries end.
  ByteCursor in(body);
  EXPECT_TRUE(in.skip(8));
  // A short read counts as zero entries, and the size check at the end still compares with what
  // was decoded.
  const uint32_t count = in.read<uint32_t>().value_or(0);
  EXPECT_TRUE(in.skip(4));
  // Unsigned LEB128: seven bits per byte, low bits first, a set high bit means another byte
  // follows. Size 300 is stored as 0xAC 0x02: 0x2C | (0x02 << 7) = 44 + 256 = 300. Running out of
  // bytes, or reaching ten bytes without an end, is reported as a failure.
  auto leb128 = [&in] {
    uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      auto byte = in.read<uint8_t>();
      if (!byte) break;
      value |= uint64_t{*byte & 0x7Fu} << shift;
      if ((*byte & 0x80) == 0) return value;
    }
    ADD_FAILURE() << "bad LEB128 in catalog";
    return value;
  };
  // File ids are stored as differences from the previous id, starting at 0, so entries must ascend
  // by file id. The core ids 0, 7, 0x40000000 are stored as 0, 7, 0x3FFFFFF9.
  uint32_t previous = 0;
  // Stops early when the body runs out, so the count and remaining checks report a short or
  // overlong catalog instead of reading past it.
  for (uint32_t i = 0; i < count && in.remaining() > 0; ++i) {
    CatalogEntry entry;
    entry.file_id = previous + static_cast<uint32_t>(leb128());
    auto digest = in.bytes(16);
    if (!digest) break;
    std::copy(digest->begin(), digest->end(), entry.digest.begin());
    entry.size = leb128();
    entries.push_back(entry);
    previous = entry.file_id;
  }
  // Together with the next check, this requires exactly count entries and no bytes after them.
  EXPECT_EQ(entries.size(), count);
  EXPECT_EQ(in.remaining(), 0u);
  return entries;
}

// Checks the shards, links and catalogs below `out` against `resources`,
// the whole bundle: every file and link there, and nothing else.
void expect_published_tree(const fs::path& out, const std::vector<Entry>& resources) {
  // Expected maps keyed by path below out. Shard keys come from the content digest, so the three
  // resources with the same bytes collapse to one expected shard.
  std::map<std::string, std::string> shards;  // path below out -> contents
  std::map<std::string, std::string> links;   // path below out -> target
  std::map<std::string, std::vector<CatalogEntry>> catalogs;
  for (const Entry& r : resources) {
    shards["shards/" + shard_below_shards(r)] = as_text(r.bytes);
    // Links live in shards/<slug>/ and shards in shards/<p>/, so each target is relative and
    // climbs one level.
    links[link_below_out(r)] = "../" + shard_below_shards(r);
    // One catalog per namespace, named after its slug.
    catalogs[namespace_slug(r.label) + ".bin"].push_back(catalog_entry(r));
  }
  // Ascending file id is the only order the delta-coded catalog can hold, so the expected lists
  // are put into it before comparison.
  for (auto& [name, entries] : catalogs) {
    std::sort(entries.begin(), entries.end(),
              [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
  }

  std::map<std::string, std::string> found_shards, found_links;
  // is_regular_file follows links, so is_symlink is tested first to keep links out of
  // found_shards.
  for (const fs::directory_entry& item : fs::recursive_directory_iterator(out / "shards")) {
    const std::string below_out = item.path().lexically_relative(out).string();
    if (item.is_symlink()) {
      found_links[below_out] = fs::read_symlink(item.path()).string();
    } else if (item.is_regular_file()) {
      found_shards[below_out] = read_file(item.path().string());
    }
  }
  // Exact map equality, so any extra, missing or differing shard or link fails.
  EXPECT_EQ(found_shards, shards);
  EXPECT_EQ(found_links, links);
  // Resolved from its own directory, each link reaches its resource's bytes.
  for (const Entry& r : resources) {
    // Reading through the link follows it, which proves the relative target resolves from the
    // link's own directory.
    EXPECT_EQ(read_file((out / link_below_out(r)).string()), as_text(r.bytes)) << link_below_out(r);
  }

  std::map<std::string, std::vector<CatalogEntry>> found_catalogs;
  // Every file in manifest/ must decode as a catalog; an unexpected file adds a key and fails the
  // comparison below.
  for (const fs::directory_entry& item : fs::directory_iterator(out / "manifest")) {
    found_catalogs[item.path().filename().string()] = decode_catalog(read_file(item.path().string()));
  }
  EXPECT_EQ(found_catalogs, catalogs);
}

// manifest.json with its timestamp, checked for form, replaced by <time>.
std::string masked_manifest(const fs::path& out) {
  // Compiled once. Only this exact UTC form is masked; a timestamp in any other form stays in the
  // text and fails the comparison.
  static const std::regex stamp(R"("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")");
  return std::regex_replace(read_file((out / "manifest.json").string()), stamp,
                            R"("generated_at": "<time>")");
}

// Each test gets a fresh temp directory holding the spawn world's dat files and core.qma;
// resources_ lists everything all four inputs hold, so it is the whole expected bundle.
class BakeV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = write_spawn_world(tmp_.path().string());
    // A namespace only an archive can carry, with the bytes of two portal
    // resources, an empty resource and one whose size takes two LEB128 bytes.
    const std::vector<Entry> core = {
        {kCore, 7, text_bytes("same bytes twice")},
        {kCore, 0, Bytes{}},
        {kCore, 0x40000000, Bytes(300, 'z')},
    };
    // core.qma goes in through --input; the dat files come from world_.
    write_world_qma(core_qma(), core);
    resources_ = spawn_world::entries();
    resources_.insert(resources_.end(), core.begin(), core.end());
  }

  std::string core_qma() const { return tmp_.file("core.qma"); }
  fs::path out() const { return tmp_.path() / "out"; }

  std::vector<std::string> bake_args() const {
    return {"--input", core_qma(), "--eor-portal", world_.portal_dat, "--eor-cell",
            world_.cell_dat, "--eor-local", world_.local_dat, "--output", out().string()};
  }

  ProcessResult bake(const RunOptions& options = {}) const {
    return run_mosaicor(bake_args(), options);
  }

  // Expected final stdout line, so it must be called after a bake, since it opens boot.qma. Unique
  // shards are counted by distinct shard path, so the three resources sharing bytes count once;
  // the cover count is boot.qma's entry count.
  std::string done_line() const {
    std::set<std::string> digests;
    for (const Entry& r : resources_) digests.insert(shard_below_shards(r));
    auto boot_pack = QmaReader::open((out() / "boot.qma").string());
    EXPECT_TRUE(boot_pack.has_value());
    return fmt::format(
        "mosaicor: done \u2014 manifest v2, {} unique shards, {} boot covers, manifest.json at {}\n",
        digests.size(), boot_pack ? boot_pack->entry_count() : 0,
        quoted_form((out() / "manifest.json").string()));
  }

  TempDir tmp_;
  WorldFiles world_;
  std::vector<Entry> resources_;
};

TEST_F(BakeV2Test, DefaultRunPublishesSchemaTwo) {
  const ProcessResult r = bake();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Nothing may be printed between the start line and the done line.
  EXPECT_EQ(r.out, kStartLine + done_line());
  expect_published_tree(out(), resources_);

  // Three resources share one content: one shard, three links to it.
  const Entry shared{kCore, 7, text_bytes("same bytes twice")};
  const fs::path shard = out() / "shards" / shard_below_shards(shared);
  EXPECT_TRUE(fs::is_regular_file(shard));
  for (const char* link : {"eor-portal/0x01000099.bin", "eor-portal/0x01000098.bin",
                           "quillmarsh-core/0x00000007.bin"}) {
    EXPECT_TRUE(fs::equivalent(out() / "shards" / link, shard)) << link;
  }

  // The empty resource, named by the well-known digest of no bytes.
  EXPECT_EQ(fs::read_symlink(out() / "shards/quillmarsh-core/0x00000000.bin"),
            "../e3/e3b0c44298fc1c149afbf4c8996fb924.bin");
  EXPECT_EQ(fs::file_size(out() / "shards/e3/e3b0c44298fc1c149afbf4c8996fb924.bin"), 0u);

  // Read back so the expected manifest can carry the boot pack's actual size and SHA-256.
  const std::string boot_pack = read_file((out() / "boot.qma").string());
  // Doubled braces are literal braces in fmt; the two {} take the boot pack's size and hex digest.
  // The namespaces appear in sorted order, not input order.
  const std::string expected = fmt::format(
      R"({{
  "version": 2,
  "generated_at": "<time>",
  "source": {{
    "portal_dat_iteration": 11,
    "cell_dat_iteration": 22,
    "local_dat_iteration": 33
  }},
  "boot_pack": {{
    "url": "boot.qma",
    "size": {},
    "sha256": "{}"
  }},
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal",
    "quillmarsh/core"
  ],
  "shard_url_template": "shards/{{sha256_prefix2}}/{{sha256}}.bin",
  "catalog_url_template": "manifest/{{namespace_slug}}.bin"
}})",
      boot_pack.size(),
      sha256_hex(std::span(reinterpret_cast<const uint8_t*>(boot_pack.data()), boot_pack.size())));
  EXPECT_EQ(masked_manifest(out()), expected);
}

// Each case bakes only an archive with no dat inputs, and the refusal must come before anything is
// published.
TEST_F(BakeV2Test, NamespacesWithoutAUsableSlugAreRefusedBeforeAnyShard) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string message;
  };
  // The "dot dot" case adds a valid eor/portal entry, so one bad namespace refuses the whole bake.
  // One backslash in a label appears as four in the expected stderr, while quotes around names
  // appear as \". For the shared slug, a-b is named first although a/b is given first.
  const Case cases[] = {
      {"dot",
       {{".", 1, text_bytes("x")}},
       R"(namespace \".\" cannot be published: its slug \".\" is not a usable directory name)"},
      {"dot dot",
       {{"..", 1, text_bytes("x")}, {"eor/portal", 2, text_bytes("y")}},
       R"(namespace \"..\" cannot be published: its slug \"..\" is not a usable directory name)"},
      {"backslash, which a browser reads as a slash",
       {{"a\\b", 1, text_bytes("x")}},
       R"(namespace \"a\\\\b\" cannot be published: its slug \"a\\\\b\" is not a usable directory name)"},
      {"shared slug",
       {{"a/b", 1, text_bytes("x")}, {"a-b", 2, text_bytes("y")}},
       R"(namespaces \"a-b\" and \"a/b\" cannot both be published: they share the slug \"a-b\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so one case's output cannot satisfy another's absence
    // checks.
    TempDir dir;
    const std::string input = dir.file("in.qma");
    write_world_qma(input, c.entries);
    const ProcessResult r = run_mosaicor({"--input", input, "--output", dir.file("out")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kStartLine);
    // stderr is exactly this one line.
    EXPECT_EQ(r.err, "Error: Validation(\"" + c.message + "\")\n");
    EXPECT_FALSE(fs::exists(dir.path() / "out/shards"));
    EXPECT_FALSE(fs::exists(dir.path() / "out/manifest.json"));
  }
}

}  // namespace
}  // namespace mosaicor
