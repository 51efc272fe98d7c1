/*
 * Writes the spawn world to disk as test inputs: one DAT container per namespace label and one QMA
 * archive holding every entry, plus whole-file read and write helpers. write_spawn_world calls the
 * writers with fixed file names and master map ids 11, 22 and 33. Failures are gtest assertions,
 * which return from the helper that hit them, not from the calling test.
 */
#include "tools/tests/support/world_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dat/src/archive/qma_writer.h"
#include "dat/testing/dat_builder.h"

namespace mosaicor {

void write_world_dat(const std::string& path, const std::vector<spawn_world::Entry>& entries,
                     std::string_view label, uint32_t master_map_id, size_t compress_every) {
  std::vector<DatBuildFile> files;
  for (const spawn_world::Entry& e : entries) {
    if (e.label != label) continue;
    // files.size() counts only the entries of this label so far; with compress_every 2, the first,
    // third and fifth are compressed.
    const bool compress = compress_every != 0 && files.size() % compress_every == 0;
    files.push_back(DatBuildFile{e.file_id, e.bytes, compress});
  }
  DatBuildOptions options;
  options.master_map_id = master_map_id;
  ASSERT_TRUE(write_dat_file(path, std::move(files), options)) << path;
}

void write_world_qma(const std::string& path, const std::vector<spawn_world::Entry>& entries) {
  auto writer = QmaStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  for (const spawn_world::Entry& e : entries) {
    auto added = writer->add(e.label, e.file_id, 0, e.bytes);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
  }
  // finish takes the writer as an rvalue, so the writer is not used after it.
  auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
}

WorldFiles write_spawn_world(const std::string& dir) {
  const std::vector<spawn_world::Entry> entries = spawn_world::entries();
  WorldFiles files{dir + "/portal.dat", dir + "/cell.dat", dir + "/local.dat", dir + "/world.qma"};
  write_world_dat(files.portal_dat, entries, kPortalLabel, 11);
  write_world_dat(files.cell_dat, entries, kCellLabel, 22);
  write_world_dat(files.local_dat, entries, kLocalLabel, 33);
  write_world_qma(files.qma, entries);
  return files;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, std::string_view contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closed before the check, so a failed flush also shows in good().
  file.close();
  ASSERT_TRUE(file.good()) << "write " << path;
}

}  // namespace mosaicor
