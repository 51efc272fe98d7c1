#ifndef MOSAICOR_DAT_TESTING_WORLD_FILES_H_
#define MOSAICOR_DAT_TESTING_WORLD_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dat/testing/spawn_world.h"

namespace mosaicor {

// The spawn world's entries written as input files. A file that cannot be
// written ends the process with a message.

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

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_TESTING_WORLD_FILES_H_
