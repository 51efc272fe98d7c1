// How `check` and `get` read the packs of a schema 3 tree: by ranges, as
// clients do, from a directory and over HTTP; within bounded memory,
// whatever size a pack or an entry has or claims; and within a deadline,
// whatever pace an origin keeps.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "common/byte_writer.h"
#include "common/crc32.h"
#include "common/file_io.h"
#include "common/testing/file_contents.h"
#include "common/testing/nginx_origin.h"
#include "common/testing/rogue_origin.h"
#include "common/testing/run_process.h"
#include "common/testing/temp_dir.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/manifest_v3.h"
#include "manifest/pack_format.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// One entry of a crafted pack: what its index and catalog claim, and the
// bytes stored for it, after a hole of `gap` zero bytes.
struct CraftedEntry {
  uint32_t file_id = 0;
  // raw_entry and zeros_entry set the digest, size and codec. write_tree fills in the offset and
  // stored_length when it lays out the pack, so until then they stay at their defaults.
  PackEntry claim;
  Bytes stored;
  // write_tree adds the gap to the running end before placing the stored bytes. A gap of 320 MiB
  // puts the entry that far past the previous one without writing the hole.
  uint64_t gap = 0;
};

// Stores the text uncompressed and claims its true length and digest, so the reader should accept
// this entry as it is.
CraftedEntry raw_entry(uint32_t file_id, const std::string& text, uint64_t gap = 0) {
  const Bytes bytes(text.begin(), text.end());
  CraftedEntry e{file_id, {}, bytes, gap};
  const Sha256Digest digest = sha256(bytes);
  // The index and catalog carry only the first 16 bytes of the SHA-256.
  std::copy_n(digest.begin(), 16, e.claim.digest.begin());
  e.claim.size = static_cast<uint32_t>(bytes.size());
  return e;
}

// `size` zero bytes as one small zstd frame, claiming `claimed` bytes (its
// digest is that of `size` zeros).
CraftedEntry zeros_entry(uint32_t file_id, uint32_t size, uint32_t claimed) {
  const Bytes zeros(size, 0);
  Bytes frame(ZSTD_compressBound(size));
  // ZSTD_compressBound gives room for the worst case, and the resize trims the buffer to the frame
  // ZSTD_compress actually wrote.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 1));
  CraftedEntry e{file_id, {}, std::move(frame), 0};
  const Sha256Digest digest = sha256(zeros);
  std::copy_n(digest.begin(), 16, e.claim.digest.begin());
  // `claimed` can differ from `size`, which lets a test build an index that misstates what the
  // frame decompresses to.
  e.claim.size = claimed;
  e.claim.codec = PackCodec::kZstd;
  return e;
}

// Hashes in 1 MiB pieces, so a sparse pack of hundreds of MiB is never held whole in memory. It
// stops at the first empty or failed read.
std::string file_sha256(const std::string& path) {
  auto fd = open_read_only(path);
  Sha256Stream digest;
  Bytes piece(1 << 20);
  for (uint64_t offset = 0;;) {
    auto got = read_up_to_at(fd->get(), piece, offset);
    if (!got || *got == 0) break;
    digest.update(std::span(piece).first(*got));
    offset += *got;
  }
  return hex_lower(digest.finish());
}

// Writes `bytes` at `offset` of the file `path` (holes stay sparse).
void write_at(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  // There is no O_TRUNC, so repeated calls add to one file: write_tree writes the header, each
  // entry and the index into the same pack.tmp. A call past the current end, as for `gap`, leaves
  // a hole.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

// Moves `path` (below `dir`) to its content name "<stem><hex><extension>"
// and describes it as the manifest lists it.
PublishedFile publish(const fs::path& dir, const std::string& path, const std::string& stem,
                      const std::string& extension) {
  // Hashes before renaming, so the name reflects the final bytes. The name takes the first 32 hex
  // digits, and the manifest records the size and the full SHA-256.
  const std::string sha = file_sha256((dir / path).string());
  const std::string url = stem + sha.substr(0, 32) + extension;
  fs::create_directories((dir / url).parent_path());
  fs::rename(dir / path, dir / url);
  return {url, fs::file_size(dir / url), sha};
}

// A schema 3 tree in `dir` of one pack holding `entries`, in order, and
// the namespace "eor/portal" listing them as they claim.
void write_tree(const fs::path& dir, std::vector<CraftedEntry> entries) {
  fs::create_directories(dir);
  const std::string pack_path = (dir / "pack.tmp").string();
  ByteWriter header(kPackHeaderSize);
  header.text(kPackMagic).u8(kPackVersion).zeros(3);
  write_at(pack_path, 0, header.buffer());
  // `end` is the offset just past the last stored entry. It starts after the header, so an empty
  // list puts the index at kPackHeaderSize.
  uint64_t end = kPackHeaderSize;
  ByteWriter index(entries.size() * kPackIndexEntrySize + kPackFooterSize);
  PackedCatalog catalog{1, {}};
  for (CraftedEntry& e : entries) {
    // In the large test the third entry lands at the end of the 96 MiB frame's stored bytes plus
    // 320 MiB.
    e.claim.offset = end + e.gap;
    e.claim.stored_length = static_cast<uint32_t>(e.stored.size());
    write_at(pack_path, e.claim.offset, e.stored);
    // Moves `end` to the claim's end, so the index follows the last entry and any gap before an
    // entry stays a hole.
    end = e.claim.end();
    // One index row per entry, in list order: digest, offset, stored length, claimed size, codec.
    index.bytes(e.claim.digest).u64(e.claim.offset).u32(e.claim.stored_length).u32(e.claim.size)
        .u8(static_cast<uint8_t>(e.claim.codec));
    // The catalog repeats the index's offset, length, size and codec, so a false size is claimed
    // consistently in both places.
    catalog.entries.push_back({e.file_id, e.claim.digest, e.claim.size, 0, e.claim.offset,
                               e.claim.stored_length, e.claim.codec});
  }
  // The footer gives the index's start offset and the entry count. The CRC32 is taken before it is
  // appended, so it covers the rows and these two fields.
  index.u64(end).u32(static_cast<uint32_t>(entries.size()));
  const uint32_t crc = crc32(index.buffer());
  index.u32(crc).text(kPackTrailerMagic);
  write_at(pack_path, end, index.buffer());

  ManifestV3 m;
  m.generated_at = "2026-12-13T14:00:00Z";
  // The pack is published before the catalog and manifest are written. A later write to the
  // published file, as in APackLongerThanListedFailsInADirectoryAndOverHttp, changes its size
  // without changing the listing.
  m.packs = {publish(dir, "pack.tmp", "packs/", ".pack")};
  write_file((dir / "catalog.tmp").string(), encode_packed_catalog(catalog));
  m.namespaces = {{"eor/portal", publish(dir, "catalog.tmp", "manifest/eor-portal.", ".bin")}};
  write_file((dir / "boot.tmp").string(), "boot");
  m.boot_pack = publish(dir, "boot.tmp", "boot/", ".qma");
  auto text = render_manifest_v3(m);
  // ASSERT_TRUE only returns from write_tree; the calling test goes on after the recorded failure.
  ASSERT_TRUE(text.has_value()) << text.error();
  write_file((dir / "manifest.json").string(), *text);
}

class PackReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's workers run as an unprivileged user and must reach the trees.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }

  // Runs the built binary as a child process, so the address-space limit and exit status apply to
  // that child, not to this test.
  ProcessResult inspect(const std::vector<std::string>& args, RunOptions options = {}) {
    return run_process(MOSAICOR_INSPECT_BIN, args, options);
  }

  TempDir tmp_;
};

// An address-space limit that a reader holding a pack of 320 MiB, or an
// entry of 96 MiB, in memory cannot stay within. AddressSanitizer reserves
// terabytes of address space, so that build runs the same cases unlimited.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::optional<uint64_t> kLimit;
#else
// 192 << 20 is 201326592 bytes.
constexpr std::optional<uint64_t> kLimit = uint64_t{192} << 20;
#endif

TEST_F(PackReadingTest, LargePacksAndEntriesAreReadWithinBoundedMemory) {
  const fs::path tree = tmp_.path() / "tree";
  // The 96 MiB entry a 6 KB frame yields, and a small entry behind a hole
  // of 320 MiB.
  write_tree(tree, {raw_entry(1, "a small resource"), zeros_entry(2, 96 << 20, 96 << 20),
                    raw_entry(3, "far behind", uint64_t{320} << 20)});
  const RunOptions limited{.address_space_bytes = kLimit};
  // Entries 1 and 3 sit before and after the 320 MiB hole. Reaching 3 within the limit needs a
  // read at its offset rather than loading the pack.
  for (const char* id : {"0x00000001", "0x00000003"}) {
    const ProcessResult got =
        inspect({"get", tree.string(), "eor/portal", id, "-o", tmp_.file("small")}, limited);
    EXPECT_EQ(got.status, 0) << id << ": " << got.err;
  }
  // Entry 2 decompresses to 96 MiB, which must reach the output without the whole entry and frame
  // being held at once.
  const ProcessResult big =
      inspect({"get", tree.string(), "eor/portal", "0x00000002", "-o", tmp_.file("big")}, limited);
  EXPECT_EQ(big.status, 0) << big.err;
  EXPECT_EQ(fs::file_size(tmp_.file("big")), uint64_t{96} << 20);
  fs::remove(tmp_.file("big"));
  // check verifies all three entries under the same limit and reports their count.
  const ProcessResult checked = inspect({"check", tree.string()}, limited);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("3 entries verified"), std::string::npos) << checked.out;
}

TEST_F(PackReadingTest, EntriesThatClaimTooMuchEndInAnError) {
  struct Case {
    const char* name;
    CraftedEntry entry;
    const char* error;
  };
  const Case cases[] = {
      {"a frame that claims 4 GiB - 1", zeros_entry(2, 16, UINT32_MAX),
       "claims 4294967295 bytes, more than the 268435456 a pack entry may hold"},
      {"a frame of 96 MiB that claims one byte less", zeros_entry(2, 96 << 20, (96 << 20) - 1),
       "the frame yields more than the 100663295 bytes the index says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = tmp_.path() / "bomb";
    // Both cases build their tree in the same directory, so the previous case's published files
    // are removed first.
    fs::remove_all(tree);
    write_tree(tree, {raw_entry(1, "a small resource"), c.entry});
    const RunOptions limited{.address_space_bytes = kLimit};
    const std::string out = tmp_.file("out");
    const ProcessResult got =
        inspect({"get", tree.string(), "eor/portal", "0x00000002", "-o", out}, limited);
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_NE(got.err.find("Error: \"eor/portal:0x00000002\" in \"packs/"), std::string::npos)
        << got.err;
    EXPECT_NE(got.err.find(c.error), std::string::npos) << got.err;
    EXPECT_FALSE(fs::exists(out));
    // tmp_ then holds only "bomb": the one entry shows that `get` left no partial output or
    // temporary file beside "out".
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
    // Both a full check and one with "--sample 2" must report the same error on stdout.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", tree.string()},
          std::vector<std::string>{"check", tree.string(), "--sample", "2"}}) {
      const ProcessResult checked = inspect(args, limited);
      EXPECT_EQ(checked.status, 1) << checked.err;
      EXPECT_NE(checked.out.find(c.error), std::string::npos) << checked.out << checked.err;
    }
  }
}

TEST_F(PackReadingTest, OriginsThatDoNotHonourRangesExactlyFail) {
  const fs::path tree = tmp_.path() / "tree";
  write_tree(tree, {raw_entry(1, "a small resource"), zeros_entry(2, 4096, 4096)});
  // An unmodified nginx first shows that the tree and ranged reading are sound, so the failures
  // below come from the origins.
  auto honest = NginxOrigin::start(tree, tmp_.path() / "nginx");
  ASSERT_NE(honest, nullptr);
  const ProcessResult sound = inspect({"check", honest->url()});
  EXPECT_EQ(sound.status, 0) << sound.out << sound.err;

  auto whole = NginxOrigin::start(tree, tmp_.path() / "nginx-whole", [](std::string& server) {
    // Replaces the 8 characters of "server {" to add max_ranges 0. nginx then ignores Range and
    // answers 200 with the whole file.
    server.replace(server.find("server {"), 8, "server {\n    max_ranges 0;");
  });
  ASSERT_NE(whole, nullptr);
  const RogueOrigin extra(tree, RogueOrigin::Fault::kExtraBody);
  struct Case {
    const char* name;
    std::string url;
    const char* cause;
  };
  const Case cases[] = {
      {"200 and the whole file", whole->url(), "with HTTP 200 instead of 206"},
      {"206 with 1 MiB more body", extra.url(), "with Content-Length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", c.url}, std::vector<std::string>{"check", c.url, "--sample", "1"}}) {
      const ProcessResult checked = inspect(args);
      EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
      // The error names the pack's URL under the origin being checked.
      EXPECT_NE(checked.out.find("\"" + c.url + "packs/"), std::string::npos) << checked.out;
      EXPECT_NE(checked.out.find(c.cause), std::string::npos) << checked.out;
    }
    // get of the small entry must fail for the same cause.
    const ProcessResult got = inspect({"get", c.url, "eor/portal", "0x00000001", "-o", tmp_.file("got")});
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_NE(got.err.find(c.cause), std::string::npos) << got.err;
  }
}

TEST_F(PackReadingTest, APackLongerThanListedFailsInADirectoryAndOverHttp) {
  const fs::path tree = tmp_.path() / "tree";
  write_tree(tree, {raw_entry(1, "a small resource")});
  // write_tree publishes exactly one pack.
  const fs::path pack = fs::directory_iterator(tree / "packs")->path();
  const uint64_t listed = fs::file_size(pack);
  const Bytes more(100, 'x');
  // Appends 100 bytes after publishing, so the name and the manifest's size stay as they were. A
  // 1000-byte pack would be reported as 1100 bytes against 1000 listed.
  write_at(pack.string(), listed, more);
  auto origin = NginxOrigin::start(tree, tmp_.path() / "nginx");
  ASSERT_NE(origin, nullptr);
  const std::string expected = fmt::format("{} bytes, but the manifest lists {}", listed + 100, listed);
  for (const std::string& where : {tree.string(), origin->url()}) {
    SCOPED_TRACE(where);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", where}, std::vector<std::string>{"check", where, "--sample", "1"}}) {
      const ProcessResult checked = inspect(args);
      EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
      EXPECT_NE(checked.out.find(expected), std::string::npos) << checked.out;
    }
  }
}

TEST_F(PackReadingTest, CheckEndsAtItsDeadlineAgainstATricklingOrigin) {
  const fs::path tree = tmp_.path() / "tree";
  write_tree(tree, {raw_entry(1, "a small resource"), raw_entry(2, "another resource")});
  const RogueOrigin trickling(tree, RogueOrigin::Fault::kTrickles);
  const ProcessResult checked = inspect({"check", trickling.url(), "--deadline", "2"});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.err.find("Error: the check did not finish within its deadline of 2 s"),
            std::string::npos)
      << checked.err;
  // On timeout nothing reaches stdout, not even a partial report.
  EXPECT_EQ(checked.out, "");
}

}  // namespace
}  // namespace mosaicor
