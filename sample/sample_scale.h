#ifndef MOSAICOR_SAMPLE_SAMPLE_SCALE_H_
#define MOSAICOR_SAMPLE_SAMPLE_SCALE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace mosaicor {

// How much of each kind of record a sample world holds. `full` aims at a
// retail installation (about 700,000 files, 1.5 GB); `small` at a world that
// bakes in seconds; `tiny` at tests.
struct SampleScale {
  std::string_view name;

  // client_portal.dat
  uint32_t palettes;
  uint32_t textures;
  uint32_t surface_textures;
  uint32_t surfaces;
  uint32_t gfx_objs;
  uint32_t setups;
  uint32_t other_portal;      // animations, environments, sounds, tables
  uint32_t max_texture_edge;  // in pixels, a power of two

  // client_cell_1.dat: the landblocks within `map_radius` of the spawn
  // landblock on both axes (255 covers the whole map).
  uint32_t map_radius;
  uint32_t dungeon_percent;  // of the landblocks
  uint32_t dungeon_cells_mean;

  // client_local_English.dat
  uint32_t string_tables;
  uint32_t string_entries_mean;

  // bundle.qma
  uint32_t core_files;
};

// The scale called `name` (tiny, small or full), or none.
std::optional<SampleScale> sample_scale(std::string_view name);

}  // namespace mosaicor

#endif  // MOSAICOR_SAMPLE_SAMPLE_SCALE_H_
