#ifndef MOSAICOR_TOOLS_TESTS_SUPPORT_WORLD_FILES_H_
#define MOSAICOR_TOOLS_TESTS_SUPPORT_WORLD_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dat/testing/spawn_world.h"

namespace mosaicor {

// Writes the entries of one namespace as a DAT container at `path`, with
// every `compress_every`-th file stored compressed (0: none).
void write_world_dat(const std::string& path, const std::vector<spawn_world::Entry>& entries,
                     std::string_view label, uint32_t master_map_id, size_t compress_every = 2);

// Writes the entries (any namespaces) as a QMA archive at `path`.
void write_world_qma(const std::string& path, const std::vector<spawn_world::Entry>& entries);

// Paths of the spawn world written in every input form below `dir`:
// portal.dat, cell.dat, local.dat (iterations 11, 22, 33) and world.qma.
struct WorldFiles {
  std::string portal_dat;
  std::string cell_dat;
  std::string local_dat;
  std::string qma;
};
WorldFiles write_spawn_world(const std::string& dir);

// The whole contents of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file at `path` with `contents`; a test failure when it cannot.
void write_file(const std::string& path, std::string_view contents);

}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_TESTS_SUPPORT_WORLD_FILES_H_
