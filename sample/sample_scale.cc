/*
 * Holds the fixed record budgets for the tiny, small and full worlds and looks one up by name. The
 * generators read these counts directly, so editing any count changes the bytes a seed gives at
 * that scale.
 */
#include "sample/sample_scale.h"

#include <array>

namespace mosaicor {

namespace {

constexpr std::array<SampleScale, 3> kScales = {{
    {.name = "tiny",
     .palettes = 8,
     .textures = 50,
     .surface_textures = 45,
     .surfaces = 50,
     .gfx_objs = 60,
     .setups = 20,
     .other_portal = 30,
     .max_texture_edge = 64,
     .map_radius = 2,
     .dungeon_percent = 20,
     .dungeon_cells_mean = 8,
     .string_tables = 30,
     .string_entries_mean = 20,
     .core_files = 20},
    {.name = "small",
     .palettes = 50,
     .textures = 600,
     .surface_textures = 450,
     .surfaces = 500,
     .gfx_objs = 1000,
     .setups = 250,
     .other_portal = 400,
     .max_texture_edge = 256,
     .map_radius = 8,
     .dungeon_percent = 10,
     .dungeon_cells_mean = 20,
     .string_tables = 200,
     .string_entries_mean = 60,
     .core_files = 200},
    {.name = "full",
     .palettes = 2500,
     .textures = 11000,
     .surface_textures = 9000,
     .surfaces = 9000,
     .gfx_objs = 28000,
     .setups = 7000,
     .other_portal = 13500,
     .max_texture_edge = 512,
     .map_radius = 255,
     .dungeon_percent = 12,
     .dungeon_cells_mean = 50,
     .string_tables = 5000,
     .string_entries_mean = 115,
     .core_files = 4000},
}};

}  // namespace

// Matches the name exactly and case-sensitively, so "Small" or an empty name gives none.
std::optional<SampleScale> sample_scale(std::string_view name) {
  for (const SampleScale& scale : kScales) {
    if (scale.name == name) return scale;
  }
  return std::nullopt;
}

}  // namespace mosaicor
