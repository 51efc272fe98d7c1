// Writes a seed corpus for every fuzz target: well-formed inputs made by the
// fixture builders, so fuzzing starts from data that gets deep into each
// parser. Inputs that once found a fault are kept as they were, in
// fuzz/regressions/, rather than made here. Usage: make_seeds DIR (writes
// DIR/<target>/<name>).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/testing/file_contents.h"
#include "dat/archive/qma_writer.h"
#include "dat/dat_builder.h"
#include "dat/utils/lrs_encoder.h"
#include "dat/testing/qma_fixtures.h"
#include "dat/record_encoders.h"
#include "dat/testing/spawn_world.h"
#include "manifest/catalog.h"
#include "manifest/catalog_v2.h"
#include "manifest/digest.h"
#include "manifest/index_delta.h"
#include "manifest/index_pages.h"
#include "manifest/layout.h"
#include "manifest/manifest_v1.h"
#include "manifest/manifest_v2.h"
#include "manifest/manifest_v3.h"
#include "signing/base64.h"
#include "signing/root.h"
#include "signing/signed_manifest.h"
#include "manifest/pack_format.h"
#include "manifest/shard_key.h"
#include "bake/file_stamps.h"

namespace mosaicor {
namespace {

namespace fs = std::filesystem;
using spawn_world::Entry;

class SeedDir {
 public:
  SeedDir(const fs::path& root, std::string_view target) : dir_(root / target) {
    fs::create_directories(dir_);
  }

  void add(std::string_view name, std::span<const uint8_t> bytes) const {
    write_file(path(name), bytes);
  }
  void add(std::string_view name, std::string_view text) const { write_file(path(name), text); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

uint8_t top_byte(uint32_t did) { return static_cast<uint8_t>(did >> 24); }

// The spawn world's records of one kind, told apart by the DID as the walks
// tell them.
template <typename Pred>
void add_world_records(const SeedDir& dir, const std::vector<Entry>& world, Pred is_kind) {
  for (const Entry& e : world) {
    if (is_kind(e)) dir.add(fmt::format("world-{:08X}", e.file_id), e.bytes);
  }
}

void write_world_qma(const std::string& path, const std::vector<Entry>& world) {
  auto writer = QmaStreamWriter::create(path);
  if (!writer) std::abort();
  bool skip = false;
  for (const Entry& e : world) {
    // One entry marked to be passed over, as an archive may carry.
    const bool skip_this = !skip && e.file_id == spawn_world::kUnrelated;
    skip = skip || skip_this;
    if (!writer->write_entry(e.label, e.file_id, 0, e.bytes, skip_this)) std::abort();
  }
  if (!std::move(*writer).finish()) std::abort();
}

// An archive laid out by hand: stored and compressed entries, frames with
// and without their content size, three namespaces.
Bytes hand_made_qma() {
  QmaFileBuilder qma;
  const Bytes run(600, 'r');
  qma.add_compressed("eor/cell", 0xA9B4FFFE, run);
  qma.add_stored("eor/cell", 0xA9B4FFFF, text("terrain"));
  qma.add_compressed("eor/portal", 0x01000001, run, /*declare_size=*/false);
  qma.add_stored("eor/portal", 0x02000001, text("setup"), kQmaFlagSkipEnumeration);
  qma.add_stored("eor/portal", 0x06000001, Bytes{});
  qma.add_stored("mod/extra", 7, text("a namespace of its own"));
  return qma.build();
}

void qma_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  write_world_qma(dir.path("spawn-world"), world);
  auto empty = QmaStreamWriter::create(dir.path("empty"));
  if (!empty || !std::move(*empty).finish()) std::abort();
  dir.add("hand-made", hand_made_qma());
}

std::vector<DatBuildFile> dat_files(const std::vector<Entry>& world, std::string_view label,
                                    size_t compress_every) {
  std::vector<DatBuildFile> files;
  for (const Entry& e : world) {
    if (e.label != label) continue;
    const bool compress = compress_every != 0 && files.size() % compress_every == 0;
    files.push_back(DatBuildFile{e.file_id, e.bytes, compress});
  }
  return files;
}

void dat_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  DatBuildOptions flat;
  dir.add("portal-flat", build_dat(dat_files(world, kPortalLabel, 2), flat));

  // Three entries a node and small blocks: a directory several levels deep
  // and files spread over chains of many blocks.
  DatBuildOptions deep;
  deep.node_capacity = 3;
  deep.block_size = 64;
  dir.add("portal-deep", build_dat(dat_files(world, kPortalLabel, 3), deep));

  // No payload in a linked block: each file is one last block.
  DatBuildOptions no_payload;
  no_payload.block_size = 4;
  dir.add("cell-block-4", build_dat(dat_files(world, kCellLabel, 1), no_payload));

  // The same id in two nodes; the one visited last is kept.
  DatBuildOptions unsorted;
  unsorted.node_capacity = 1;
  unsorted.sort_by_id = false;
  dir.add("duplicate-ids", build_dat({{5, text("first")}, {9, text("middle")},
                                       {5, text("second"), true}},
                                      unsorted));

  dir.add("empty", build_dat({}, DatBuildOptions{}));
}

void lrs_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  for (const Entry& e : world) {
    dir.add(fmt::format("world-{:08X}", e.file_id), compress_lrs(e.bytes));
  }
  dir.add("run", compress_lrs(Bytes(1000, 'x')));
  Bytes pattern;
  for (int i = 0; i < 5000; ++i) pattern.push_back(static_cast<uint8_t>(i * i % 251));
  dir.add("long-window", compress_lrs(pattern));

  // Streams the encoder never writes: a reference before any output, one
  // reaching back past the start, and an end marker before the end.
  auto hand_made = [&](std::string_view name, uint32_t declared, auto tokens) {
    ByteWriter length;
    length.u32(declared);
    Bytes out = length.take();
    LrsTokenWriter writer(out);
    tokens(writer);
    dir.add(name, out);
  };
  hand_made("reference-first", 8, [](LrsTokenWriter& w) {
    w.reference(3, 4);
    w.literal('a');
  });
  hand_made("reference-past-start", 20, [](LrsTokenWriter& w) {
    w.literal('a');
    w.literal('b');
    w.reference(40, 17);
  });
  hand_made("early-end", 100, [](LrsTokenWriter& w) {
    w.literal('a');
    w.reference(1, 5);
    w.reference(0, 2);
    w.literal('z');
  });
}

Frame frame_at(float x) { return Frame{{x, 2.0f, 3.0f}, {1.0f, 0.0f, 0.0f, 0.0f}}; }

void landblock_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) {
    return (e.file_id & 0xFFFF) == 0xFFFE && e.file_id != spawn_world::kBrokenInfo;
  });
  LandblockInfo info{};
  info.id = 0xA9B4FFFE;
  info.num_cells = 3;
  info.objects = {Stab{0x02000001, frame_at(1)}, Stab{0x01000001, frame_at(2)}};
  PortalInternal odd{1, 0x100, 2, {1, 2, 3}};
  PortalInternal even{0, 0x101, 0, {4, 5}};
  info.buildings = {BuildInfo{0x01000002, frame_at(3), 4, {odd, even}},
                    BuildInfo{0x02000002, frame_at(4), 0, {}}};
  info.pack_mask = LandblockInfo::kHasRestrictionTable;
  info.restriction_tables = RestrictionTable{{{0xA9B40100, 7}, {0xA9B40101, 8}}};
  dir.add("buildings-and-restrictions", encode_landblock_info(info));
}

void setup_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) { return top_byte(e.file_id) == 0x02; });
  SetupModel setup{};
  setup.id = 0x02000100;
  setup.flags = SetupModel::kHasPartValues | SetupModel::kHasPartVectors;
  setup.parts = {0x01000001, 0x01000002};
  setup.part_values = std::vector<uint32_t>{10, 20};
  setup.part_vectors = std::vector<Vector3>{{1, 1, 1}, {2, 2, 2}};
  setup.locations_1 = {{1, LocationType{0, frame_at(5)}}};
  setup.locations_2 = {{2, LocationType{1, frame_at(6)}}, {3, LocationType{0, frame_at(7)}}};
  AnimationFrame placement;
  placement.frames = {frame_at(8), frame_at(9)};
  placement.hooks = {AnimationHook{1, 0, {1, 2, 3, 4}},
                     // Type 5 sizes itself: a byte, a u16 whose top bit
                     // announces a second u16, padding to 4.
                     AnimationHook{5, 0, {0x01, 0x00, 0x80, 0x02, 0x00, 0, 0, 0}},
                     AnimationHook{5, 0, {0x01, 0x00, 0x00, 0}},
                     AnimationHook{13, 1, Bytes(40, 0x13)}};
  setup.placements = {{0x65, placement}};
  setup.cyl_spheres = {CylSphere{{0, 0, 0}, 1.5f, 3.0f}};
  setup.spheres = {Sphere{{1, 2, 3}, 4}};
  setup.scalars = {1, 2, 3, 4};
  setup.sphere_1 = Sphere{{0, 0, 1}, 2};
  setup.sphere_2 = Sphere{{0, 1, 0}, 3};
  setup.lights = {{0, LightInfo{frame_at(10), 0xFFFFFFFF, 1.0f, 2.0f, 0.5f}}};
  setup.optional_ids = {0x34000001, std::nullopt, 0x22000001, std::nullopt, 0x11000001};
  dir.add("every-field", encode_setup_model(setup));
}

void gfx_obj_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) { return top_byte(e.file_id) == 0x01; });
  const std::vector<uint32_t> surfaces = {0x08000001, 0x08000002, 0x08000003};
  dir.add("count-1-byte", encode_gfx_obj(surfaces, GfxObjCountForm::kOneByte));
  dir.add("count-2-bytes", encode_gfx_obj(surfaces, GfxObjCountForm::kTwoBytes));
  dir.add("count-4-bytes", encode_gfx_obj(surfaces, GfxObjCountForm::kFourBytes));
}

void surface_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) { return top_byte(e.file_id) == 0x08; });
  Surface both{};
  both.surface_type = 0x6;
  both.texture_refs = TextureRefs{0x05000001, 0x04000001};
  both.translucency = 1;
  both.luminosity = 2;
  both.diffuse = 3;
  dir.add("textured-both-bits", encode_surface(both));
}

void surface_texture_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) { return top_byte(e.file_id) == 0x05; });
  SurfaceTexture none{};
  none.id = 0x05000100;
  none.unknown_byte = 1;
  dir.add("no-textures", encode_surface_texture(none));
}

void texture_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  add_world_records(dir, world, [](const Entry& e) { return top_byte(e.file_id) == 0x06; });
  const uint32_t formats[] = {20, 23, 28, 41, 101, 243, 500, 0x31545844, 0x35545844, 0x1234};
  for (uint32_t format : formats) {
    Texture t{};
    t.id = 0x06000100;
    t.width = 2;
    t.height = 2;
    t.format_raw = format;
    t.source_data.assign(8, 0x5A);
    if (has_default_palette(surface_pixel_format_from_u32(format))) {
      t.default_palette_id = 0x04000100;
    }
    dir.add(fmt::format("format-{}", format), encode_texture(t));
  }
}

void bake_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  write_world_qma(dir.path("spawn-world"), world);
  dir.add("hand-made", hand_made_qma());
}

ManifestSource world_source() { return ManifestSource{101, 202, 303}; }

std::string rendered(const std::expected<std::string, std::string>& text) {
  if (!text) std::abort();
  return *text;
}

void manifest_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  ManifestV1 v1;
  v1.generated_at = "2026-01-02T03:04:05Z";
  v1.source = world_source();
  v1.boot_pack = BootPack{std::string(layout::kBootPack), 4096, sha256_hex(text("boot")), {}};
  for (const Entry& e : world) {
    const std::string digest = sha256_hex(e.bytes);
    const std::string key = format_shard_key(e.label, e.file_id);
    v1.shards.emplace_back(key, ShardEntry{digest, e.bytes.size(), layout::shard_path_v1(digest)});
    if (v1.boot_pack.covers.size() < 3) v1.boot_pack.covers.push_back(key);
  }
  std::sort(v1.shards.begin(), v1.shards.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  dir.add("v1-spawn-world", rendered(render_manifest_v1(v1)));
  dir.add("v1-empty", rendered(render_manifest_v1(ManifestV1{})));

  ManifestV2 v2;
  v2.generated_at = v1.generated_at;
  v2.source = world_source();
  v2.boot_pack = BootPackV2::from(v1.boot_pack);
  v2.namespaces = {std::string(kCellLabel), std::string(kPortalLabel), "mod/extra"};
  dir.add("v2", rendered(render_manifest_v2(v2)));
  v2.catalog_url_template = std::nullopt;
  dir.add("v2-no-catalogs", rendered(render_manifest_v2(v2)));
  // Members that no schema defines, which readers pass over.
  dir.add("v2-extra-members",
          R"({"version":2,"generated_at":"","future":[1,{"a":null}],"source":{"portal_dat_iteration":1,)"
          R"("cell_dat_iteration":2,"local_dat_iteration":3,"note":"x"},"boot_pack":{"url":"boot.qma",)"
          R"("size":0,"sha256":""},"catalog_version":1,"namespaces":[],)"
          R"("shard_url_template":"s/{sha256}","catalog_url_template":null})");
}

void write_catalog(const SeedDir& dir, std::string_view name, std::vector<CatalogEntry> entries) {
  const NamespaceCatalog catalog = NamespaceCatalog::create("seed", 0, std::move(entries));
  const int fd = ::open(dir.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || !catalog.write_to(fd) || ::close(fd) != 0) std::abort();
}

CatalogEntry catalog_entry(uint32_t file_id, std::span<const uint8_t> bytes) {
  CatalogEntry entry{};
  const Sha256Digest digest = sha256(bytes);
  std::copy_n(digest.begin(), entry.digest.size(), entry.digest.begin());
  entry.size = bytes.size();
  entry.file_id = file_id;
  return entry;
}

void catalog_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  for (std::string_view label : {kPortalLabel, kCellLabel}) {
    std::vector<CatalogEntry> entries;
    for (const Entry& e : world) {
      if (e.label == label) entries.push_back(catalog_entry(e.file_id, e.bytes));
    }
    write_catalog(dir, fmt::format("world-{}", label.substr(label.find('/') + 1)), entries);
  }
  write_catalog(dir, "empty", {});
  // Deltas and sizes of every LEB128 length, the highest id, and one id
  // twice.
  const Bytes some = text("some bytes");
  std::vector<CatalogEntry> wide = {catalog_entry(0, some), catalog_entry(0x7F, some),
                                    catalog_entry(0x3FFF, some), catalog_entry(0x3FFF, some),
                                    catalog_entry(0x1FFFFF, some), catalog_entry(0xFFFFFFFF, some)};
  for (size_t i = 0; i < wide.size(); ++i) wide[i].size = (uint64_t{1} << (7 * i + 6)) + i;
  write_catalog(dir, "wide-values", wide);
}

// A pack of the spawn world (raw and zstd entries), and an empty one.
void pack_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  PackWriter writer;
  for (const Entry& e : world) {
    auto stored = store_bytes(e.bytes, 3);
    if (!stored) std::abort();
    const Sha256Digest digest = sha256(e.bytes);
    DigestPrefix prefix;
    std::copy_n(digest.begin(), prefix.size(), prefix.begin());
    writer.add(prefix, static_cast<uint32_t>(e.bytes.size()), stored->codec, stored->bytes);
  }
  dir.add("world", writer.finish());
  dir.add("empty", PackWriter().finish());
}

void catalog_v2_seeds(const SeedDir& dir, const std::vector<Entry>& world) {
  PackedCatalog catalog{2, {}};
  uint64_t offset = kPackHeaderSize;
  for (const Entry& e : world) {
    PackedCatalogEntry entry;
    entry.file_id = e.file_id;
    entry.size = e.bytes.size();
    entry.stored_length = e.bytes.size();
    entry.pack = e.file_id % 2;
    entry.offset = offset;
    offset += e.bytes.size();
    catalog.entries.push_back(entry);
  }
  dir.add("world", encode_packed_catalog(catalog));
  dir.add("empty", encode_packed_catalog({}));
}

void manifest_v3_seeds(const SeedDir& dir) {
  const std::string digest(64, 'a');
  ManifestV3 m;
  m.release = 4;
  m.generated_at = "2026-03-01T08:05:09Z";
  m.boot_pack = {"boot/" + std::string(32, 'b') + ".qma", 10, digest};
  m.namespaces = {{"eor/cell", {"manifest/eor-cell." + std::string(32, 'c') + ".bin", 24, digest}}};
  m.packs = {{"packs/" + std::string(32, 'd') + ".pack", 28, digest}};
  dir.add("release", *render_manifest_v3(m));
}

DigestPrefix counted_digest(uint8_t first) {
  DigestPrefix digest;
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(first + i);
  return digest;
}

// An eor/cell id page whose entries place closures, raw and compressed.
IndexPage cell_id_page(uint8_t salt) {
  IndexPage page;
  page.label = "eor/cell";
  page.packs = {counted_digest(1), counted_digest(2)};
  page.entries = {{0xA9B40100, counted_digest(10), {0, 8, 90, 1200, PackCodec::kZstd}},
                  {0xA9B4FFFE, counted_digest(11), {0, 98, 40, 40, PackCodec::kRaw}},
                  {0xA9B4FFFF, counted_digest(salt), {1, 8, 7000, 200000, PackCodec::kZstd}}};
  page.closures = {{2, {{counted_digest(20), {1, 7008, 300, 300, PackCodec::kRaw}}}}};
  return page;
}

// A head of two namespaces, an id page and a closure page.
void index_pages_seeds(const SeedDir& dir) {
  IndexHead head;
  head.packs = {counted_digest(2), counted_digest(5)};
  head.namespaces = {{"eor/cell", 64, {{0x00000000, {counted_digest(40), {0, 8, 4000, 4000, PackCodec::kRaw}}},
                                       {0xA9B40100, {counted_digest(41), {1, 8, 3000, 4100, PackCodec::kZstd}}}}},
                     {"eor/portal", 1, {{0x01000001, {counted_digest(42), {1, 3008, 16000, 16000, PackCodec::kRaw}}}}}};
  dir.add("head", encode_index_head(head));
  dir.add("id-page", encode_index_page(cell_id_page(12)));
  IndexPage closure;
  closure.kind = PageKind::kClosure;
  closure.label = "eor/portal";
  closure.model = 0x02000123;
  closure.packs = {counted_digest(4)};
  closure.entries = {{0x01000007, counted_digest(30), {0, 8, 12, 12, PackCodec::kRaw}},
                     {0x02000123, counted_digest(31), {0, 20, 30, 77, PackCodec::kZstd}}};
  dir.add("closure-page", encode_index_page(closure));
}

// A delta that names two page patches, its head patch made between two
// versions of a page, and that patch alone as a page patch.
void index_delta_seeds(const SeedDir& dir) {
  const std::vector<uint8_t> before = encode_index_page(cell_id_page(12));
  const std::vector<uint8_t> after = encode_index_page(cell_id_page(13));
  IndexDelta delta;
  delta.head = make_patch(before, after);
  delta.packs = {counted_digest(7)};
  delta.pages = {{counted_digest(1), {counted_digest(9), {0, 8, 40, 90, PackCodec::kZstd}}},
                 {counted_digest(2), {counted_digest(8), {0, 48, 33, 33, PackCodec::kRaw}}}};
  dir.add("delta", encode_index_delta(delta));
  dir.add("page-patch", encode_page_patch(delta.head));
}

// A stamps file as a bake writes it: shards under several prefixes, one
// of them shared, and link directories; and one with nothing stamped.
void file_stamps_seeds(const SeedDir& dir) {
  std::vector<ShardStamp> shards;
  for (uint8_t i = 0; i < 6; ++i) {
    DigestPrefix key{};
    key[0] = static_cast<uint8_t>(i * 40);
    key[1] = i % 2;
    key[15] = i;
    shards.push_back({key, 0x0123456789ABCDEFULL + i});
  }
  Sha256Stream links;
  links.update(std::string_view("0x01000001.bin"));
  const Sha256Digest digest = links.finish();
  dir.add("stamps", FileStamps(shards, {{"eor-cell", 7, digest}, {"eor-portal", 9, digest}}).encode());
  dir.add("stamps-empty", FileStamps().encode());
}

// A root of two versions (a rotation, two signatures) and a signed
// manifest, with fixed keys so that the seeds stay the same from run to run.
void signed_envelope_seeds(const SeedDir& dir) {
  auto key = [](char fill) {
    // PKCS#8 of an ed25519 key whose 32 seed bytes are all `fill`.
    const std::string der = std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                            std::string(32, fill);
    return *PrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\n" + base64_encode(text(der)) +
                                 "\n-----END PRIVATE KEY-----\n");
  };
  const PrivateKey first = key('\x01'), second = key('\x02'), release = key('\x03');
  const RootPayload root{2, second.public_key(), {release.public_key()}, 1};
  dir.add("root", encode_envelope(sign_root(root, second, &first)));
  const PrivateKey* signers[] = {&release};
  const SignedManifest payload{"beta", 3, "2027-01-12T08:05:09Z", "{\"version\": 3}"};
  dir.add("manifest", encode_envelope(sign_envelope(kManifestPayloadType,
                                                    render_signed_manifest(payload), signers)));
}

// A lease as a publish writes it, and one that is not JSON.
void remote_lease_seeds(const SeedDir& dir) {
  dir.add("lease", "{\n  \"holder\": \"publish on build-7, pid 4242\",\n"
                   "  \"started\": \"2026-12-14T10:00:00Z\",\n"
                   "  \"expires\": \"2026-12-15T10:00:00Z\"\n}\n");
  dir.add("cut", "{\"holder\": \"pub");
}

}  // namespace
}  // namespace mosaicor

int main(int argc, char** argv) {
  using namespace mosaicor;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::vector<spawn_world::Entry> world = spawn_world::entries();
  qma_seeds(SeedDir(root, "qma_reader"), world);
  dat_seeds(SeedDir(root, "dat_database"), world);
  lrs_seeds(SeedDir(root, "decompress_lrs"), world);
  landblock_seeds(SeedDir(root, "landblock_info"), world);
  setup_seeds(SeedDir(root, "setup_model"), world);
  gfx_obj_seeds(SeedDir(root, "gfx_obj"), world);
  surface_seeds(SeedDir(root, "surface"), world);
  surface_texture_seeds(SeedDir(root, "surface_texture"), world);
  texture_seeds(SeedDir(root, "texture"), world);
  bake_seeds(SeedDir(root, "bake"), world);
  manifest_seeds(SeedDir(root, "manifest_reader"), world);
  catalog_seeds(SeedDir(root, "catalog_reader"), world);
  file_stamps_seeds(SeedDir(root, "file_stamps"));
  pack_seeds(SeedDir(root, "pack_index"), world);
  catalog_v2_seeds(SeedDir(root, "catalog_v2"), world);
  manifest_v3_seeds(SeedDir(root, "manifest_v3"));
  index_pages_seeds(SeedDir(root, "index_pages"));
  index_delta_seeds(SeedDir(root, "index_delta"));
  signed_envelope_seeds(SeedDir(root, "signed_envelope"));
  remote_lease_seeds(SeedDir(root, "remote_lease"));
  return 0;
}
