/*
 * Generates the cell container's records landblock by landblock over a square map around
 * kSpawnLandblock, all from one rng stream whose draw order fixes the output for a seed.
 * CellWorldMaker walks x, then y. For each landblock it writes a terrain record, then when chosen
 * a LandblockInfo placing scenery and buildings, then env cells for building interiors followed by
 * a dungeon. Terrain supplies smooth heights that decide land against sea. Sea landblocks without
 * info, and whole dungeons, can be stored as copies of earlier files, tracked in ocean_ and
 * dungeons_.
 */
#include "sample/cell_world.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/byte_writer.h"
#include "dat/landblock/landblock_info.h"
#include "dat/record_encoders.h"
#include "sample/sample_content.h"
#include "sample/sample_rng.h"

namespace mosaicor {

namespace {

// Stream number for SampleRng; bundle_archive.cc draws from stream 4.
constexpr uint64_t kCellStream = 2;

// Cell numbers within a landblock start here; buildings take the first ones and a dungeon follows
// them.
constexpr uint32_t kFirstCell = 0x0100;
// Landblocks whose Terrain height, 0..255, is below this are sea unless they lie in the spawn
// area.
constexpr uint32_t kSeaLevel = 90;
constexpr uint32_t kLandblockVertices = 81;  // 9 x 9 terrain vertices

// Probabilities passed to rng chance for each per-landblock or per-cell choice.
constexpr double kLandInfoShare = 0.9;
constexpr double kBuildingShare = 0.4;
constexpr double kRestrictionShare = 0.05;
constexpr double kCopiedDungeonShare = 0.15;
constexpr double kLitCellShare = 0.35;
constexpr double kCompressedCellShare = 0.1;
constexpr double kCompressedInfoShare = 0.1;

// Height of the land, smooth over the map: a coarse grid of random heights
// blended between its points, in integers only.
class Terrain {
 public:
  explicit Terrain(SampleRng& rng) {
    // Fills the 17 x 17 grid with heights 0..255. This happens in the maker's constructor, so
    // these are the first draws of the shared stream.
    for (uint32_t& point : grid_) point = rng.below(256);
  }

  // Bilinear blend of the four grid points around (x, y). For x = 8, y = 0, a = 100 and b = 200 it
  // gives (100*8*16 + 200*8*16) / 256 = 150. The largest sum, 255 * 256, fits in 32 bits, and x or
  // y up to 255 reach grid point 16 at most.
  uint32_t height(uint32_t x, uint32_t y) const {
    const uint32_t gx = x / kSpacing, fx = x % kSpacing;
    const uint32_t gy = y / kSpacing, fy = y % kSpacing;
    const uint32_t a = at(gx, gy), b = at(gx + 1, gy), c = at(gx, gy + 1), d = at(gx + 1, gy + 1);
    const uint32_t sum = a * (kSpacing - fx) * (kSpacing - fy) + b * fx * (kSpacing - fy) +
                         c * (kSpacing - fx) * fy + d * fx * fy;
    return sum / (kSpacing * kSpacing);
  }

 private:
  static constexpr uint32_t kSpacing = 16;
  // 17 points per side, so the last square's right and bottom neighbours exist.
  static constexpr uint32_t kPoints = 256 / kSpacing + 1;

  uint32_t at(uint32_t gx, uint32_t gy) const { return grid_[gy * kPoints + gx]; }

  std::array<uint32_t, kPoints * kPoints> grid_;
};

bool in_spawn_area(uint32_t x, uint32_t y) {
  // Tests the 3x3 square around the spawn landblock; writing x + 1 >= sx instead of x >= sx - 1
  // keeps sx = 0 from wrapping.
  const uint32_t sx = kSpawnLandblock >> 8, sy = kSpawnLandblock & 0xFF;
  return x + 1 >= sx && x <= sx + 1 && y + 1 >= sy && y <= sy + 1;
}

// The terrain record: a flag word, then per vertex a terrain word (road,
// type, scenery) and a height.
Bytes make_landblock(uint32_t id, bool land, bool has_info, uint32_t height, SampleRng& rng) {
  // 252 bytes is the exact size: 8 bytes of header words, 162 for the terrain words, 81 heights
  // and the final byte.
  ByteWriter out(252);
  out.u32(id).u32(has_info ? 1 : 0);
  // Sea uses type 16 and skips every rng draw in this function, so sea landblocks consume nothing
  // from the shared stream here.
  const uint32_t type = land ? rng.between(1, 20) : 16;
  for (uint32_t v = 0; v < kLandblockVertices; ++v) {
    const uint32_t scenery = land ? rng.below(32) : 0;
    const uint32_t road = land && rng.chance(0.05) ? 1 : 0;
    // Road goes in bit 0, type (1..20) from bit 2, and scenery (0..31) from bit 11.
    out.u16(static_cast<uint16_t>(road | (type << 2) | (scenery << 11)));
  }
  for (uint32_t v = 0; v < kLandblockVertices; ++v) {
    // Vertex heights are half the landblock's Terrain height plus 0..5; sea vertices are 0.
    out.u8(land ? static_cast<uint8_t>(std::min(255u, height / 2 + rng.below(6))) : 0);
  }
  out.u8(0);
  return out.take();
}

// What a cell needs to know of the group it belongs to.
struct CellPlan {
  // The group's cells, which portals and sight lines name.
  uint32_t first;
  // Must be at least 1, because make_env_cell caps portal and sight counts at cells - 1 and draws
  // below(cells).
  uint32_t cells;
  bool dungeon;
};

Bytes make_env_cell(uint32_t id, const CellPlan& plan, const PortalCatalog& catalog,
                    SampleRng& rng) {
  ByteWriter out;
  const bool lit = rng.chance(kLitCellShare);
  const uint32_t statics = plan.dungeon ? rng.skewed(0, 10, 60) : rng.skewed(0, 4, 30);
  const uint32_t visible =
      std::min(plan.cells - 1, plan.dungeon ? rng.skewed(0, 60, 500) : rng.below(8));
  const uint32_t surfaces = rng.between(1, 8);
  // A one-cell group gets no portals and no visible cells, since both are capped at cells - 1.
  const uint32_t portals = std::min(plan.cells - 1, rng.between(1, 4));
  // Bit 0 marks a non-dungeon cell, bit 1 that statics follow, and bit 3 that lit data follows,
  // matching the optional sections written below.
  const uint32_t flags = (plan.dungeon ? 0 : 1) | (statics ? 2 : 0) | (lit ? 8 : 0);
  out.u32(id).u32(flags).u32(id);
  out.u8(static_cast<uint8_t>(surfaces)).u8(static_cast<uint8_t>(portals));
  out.u16(static_cast<uint16_t>(visible));
  for (uint32_t i = 0; i < surfaces; ++i) {
    out.u16(static_cast<uint16_t>(rng.element(catalog.surfaces)));
  }
  out.u16(static_cast<uint16_t>(rng.element(catalog.environments)))
      .u16(static_cast<uint16_t>(rng.below(16)));
  write_frame(out, random_frame(rng, 80.0f));
  for (uint32_t i = 0; i < portals; ++i) {
    out.u16(static_cast<uint16_t>(rng.below(4))).u16(static_cast<uint16_t>(rng.below(64)));
    // Each portal names a cell of the same group, from plan.first to plan.first + cells - 1.
    out.u16(static_cast<uint16_t>(plan.first + rng.below(plan.cells)))
        .u16(static_cast<uint16_t>(rng.below(4)));
  }
  for (uint32_t i = 0; i < visible; ++i) {
    out.u16(static_cast<uint16_t>(plan.first + rng.below(plan.cells)));
  }
  // Statics and lit data are count-prefixed and are written only when their flag bit is set.
  if (statics) {
    out.u32(statics);
    for (uint32_t i = 0; i < statics; ++i) {
      out.u32(rng.element(catalog.scenery));
      write_frame(out, random_frame(rng, 10.0f));
    }
  }
  if (lit) {
    const uint32_t size = rng.skewed(256, 3200, 24000);
    out.u32(size);
    append_structured(out, rng, size);
  }
  return out.take();
}

// Builds a building model with 1..3 portals. Each portal leads to a cell in [first_cell,
// first_cell + cells) and carries up to 5 stab cells from the same range.
BuildInfo make_building(const PortalCatalog& catalog, uint32_t first_cell, uint32_t cells,
                        SampleRng& rng) {
  BuildInfo building{};
  building.model_id = rng.element(catalog.buildings);
  building.frame = random_frame(rng, 90.0f);
  building.num_leaves = rng.between(1, 8);
  for (uint32_t i = rng.between(1, 3); i > 0; --i) {
    PortalInternal portal{};
    portal.flags = static_cast<uint16_t>(rng.below(4));
    portal.other_cell_id = static_cast<uint16_t>(first_cell + rng.below(cells));
    portal.other_portal_id = static_cast<uint16_t>(rng.below(4));
    for (uint32_t k = rng.below(6); k > 0; --k) {
      portal.stab_list.push_back(static_cast<uint16_t>(first_cell + rng.below(cells)));
    }
    building.portals.push_back(std::move(portal));
  }
  return building;
}

// A dungeon made earlier: where its cells lie in the container.
struct DungeonCells {
  // Index in files_ of the dungeon's first cell; its cells follow at consecutive indices.
  size_t first_file;
  uint32_t count;
};

class CellWorldMaker {
 public:
  // scale and catalog are held by reference. rng_ is declared before terrain_, so it is built
  // first and can feed the Terrain grid.
  CellWorldMaker(const SampleScale& scale, uint64_t seed, const PortalCatalog& catalog)
      : scale_(scale), catalog_(catalog), rng_(seed, kCellStream), terrain_(rng_) {}

  // Rvalue-qualified because it moves files_ out. With map_radius 2 it covers x 167..171 and y
  // 178..182, 25 landblocks, visited with x outer and y inner.
  ContainerFiles make() && {
    const uint32_t sx = kSpawnLandblock >> 8, sy = kSpawnLandblock & 0xFF;
    // sx - min(sx, radius) stops at 0 instead of wrapping, and the upper bounds clip at 255.
    const uint32_t x0 = sx - std::min(sx, scale_.map_radius);
    const uint32_t x1 = std::min(255u, sx + scale_.map_radius);
    const uint32_t y0 = sy - std::min(sy, scale_.map_radius);
    const uint32_t y1 = std::min(255u, sy + scale_.map_radius);
    for (uint32_t x = x0; x <= x1; ++x) {
      for (uint32_t y = y0; y <= y1; ++y) make_landblock_records(x, y);
    }
    return std::move(files_);
  }

 private:
  void make_landblock_records(uint32_t x, uint32_t y) {
    const uint32_t landblock = (x << 8) | y;
    const bool spawn = in_spawn_area(x, y);
    const uint32_t height = terrain_.height(x, y);
    // The spawn area is land whatever its height.
    const bool land = spawn || height >= kSeaLevel;
    // Dungeons are drawn for sea landblocks too, and they force an info record.
    const bool dungeon = rng_.below(100) < scale_.dungeon_percent;
    const bool has_info = spawn || dungeon || (land && rng_.chance(kLandInfoShare));

    // Terrain ids end in 0xFFFF, info ids in 0xFFFE, and cells use the low 16 bits from
    // kFirstCell.
    const uint32_t landblock_id = (landblock << 16) | 0xFFFF;
    if (land) {
      files_.add(landblock_id, make_landblock(landblock_id, true, has_info, height, rng_));
    } else if (ocean_ && !has_info) {
      // Open sea is the same record everywhere.
      files_.add_copy(landblock_id, *ocean_);
    } else {
      const size_t index =
          files_.add(landblock_id, make_landblock(landblock_id, false, has_info, 0, rng_));
      // The first sea landblock without info becomes the source for later copies. Sea landblocks
      // with info write 1 in their flag word and always get their own record.
      if (!has_info) ocean_ = index;
    }
    if (!has_info) return;

    LandblockInfo info{};
    info.id = (landblock << 16) | 0xFFFE;
    // Spawn landblocks place at least 8 objects, other land a skewed 0..80, and sea 0..2.
    const uint32_t objects =
        land ? std::max(spawn ? 8u : 0u, rng_.skewed(0, 12, 80)) : rng_.below(3);
    for (uint32_t i = 0; i < objects; ++i) {
      info.objects.push_back(Stab{rng_.element(catalog_.scenery), random_frame(rng_, 96.0f)});
    }
    std::vector<uint32_t> interior_cells;
    // Each building gets 1..5 cells, numbered contiguously: buildings of 2 and 3 cells take
    // 0x0100..0x0101 and 0x0102..0x0104, and a dungeon would start at 0x0105.
    if (spawn || (land && rng_.chance(kBuildingShare))) {
      for (uint32_t i = rng_.between(1, 3); i > 0; --i) {
        interior_cells.push_back(rng_.between(1, 5));
      }
    }
    uint32_t first_cell = kFirstCell;
    for (uint32_t cells : interior_cells) {
      info.buildings.push_back(make_building(catalog_, first_cell, cells, rng_));
      first_cell += cells;
    }
    const uint32_t building_cells = first_cell - kFirstCell;

    std::optional<DungeonCells> copied;
    uint32_t dungeon_cells = 0;
    if (dungeon) {
      // Only dungeons generated earlier can be copied; copies are not added to dungeons_, so they
      // are never copied again.
      if (!dungeons_.empty() && rng_.chance(kCopiedDungeonShare)) {
        copied = dungeons_[rng_.below(static_cast<uint32_t>(dungeons_.size()))];
        dungeon_cells = copied->count;
      } else {
        dungeon_cells = rng_.skewed(5, scale_.dungeon_cells_mean, 400);
      }
    }
    // For example, 5 building cells and a new 40-cell dungeon give 45.
    info.num_cells = building_cells + dungeon_cells;
    if (rng_.chance(kRestrictionShare)) {
      info.pack_mask = LandblockInfo::kHasRestrictionTable;
      RestrictionTable table;
      // Random keys may repeat, so a table can hold fewer entries than the drawn count.
      for (uint32_t i = rng_.between(1, 3); i > 0; --i) table.tables[rng_.u32()] = rng_.u32();
      info.restriction_tables = std::move(table);
    }
    files_.add(info.id, encode_landblock_info(info), rng_.chance(kCompressedInfoShare));

    // Building interiors first, then the dungeon below the landblock.
    uint32_t cell = kFirstCell;
    // One plan spans every building's cells on the landblock, so a cell's portals and sight lines
    // can name cells of another building. max keeps cells at 1 to hold CellPlan's rule.
    const CellPlan building_plan{kFirstCell, std::max(building_cells, 1u), false};
    for (; cell < kFirstCell + building_cells; ++cell) add_cell(landblock, cell, building_plan);
    if (copied) {
      // A dungeon layout reused whole under another landblock.
      for (uint32_t i = 0; i < copied->count; ++i) {
        // Each copy reuses the file of the earlier dungeon's i-th cell under this landblock's cell
        // id.
        files_.add_copy((landblock << 16) | (cell + i), copied->first_file + i);
      }
    } else if (dungeon) {
      // files_.count() taken before any cell is added is the index the first dungeon cell will
      // get.
      dungeons_.push_back(DungeonCells{files_.count(), dungeon_cells});
      const CellPlan dungeon_plan{cell, dungeon_cells, true};
      for (uint32_t i = 0; i < dungeon_cells; ++i) add_cell(landblock, cell + i, dungeon_plan);
    }
  }

  void add_cell(uint32_t landblock, uint32_t cell, const CellPlan& plan) {
    const uint32_t id = (landblock << 16) | cell;
    // About one cell in ten is stored compressed.
    files_.add(id, make_env_cell(id, plan, catalog_, rng_), rng_.chance(kCompressedCellShare));
  }

  // Held by reference; make_cell_world keeps the arguments alive for the maker's whole life.
  const SampleScale& scale_;
  const PortalCatalog& catalog_;
  SampleRng rng_;
  Terrain terrain_;
  ContainerFiles files_;
  // File index of the first sea terrain record without info, which later ones copy.
  std::optional<size_t> ocean_;
  std::vector<DungeonCells> dungeons_;
};

}  // namespace

ContainerFiles make_cell_world(const SampleScale& scale, uint64_t seed,
                               const PortalCatalog& catalog) {
  // The maker is a temporary, which make() requires since it is rvalue-qualified.
  return CellWorldMaker(scale, seed, catalog).make();
}

}  // namespace mosaicor
