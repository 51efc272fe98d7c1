/*
 * Writes the spawn world to disk in both container forms. write_world_dat keeps one namespace's
 * entries and passes them to write_dat_file. write_world_qma streams every entry through a
 * QmaStreamWriter and then finishes it. write_spawn_world writes all four files under one
 * directory. Any failure goes through fail, which prints a message and aborts.
 */
#include "dat/testing/world_files.h"

#include <cstdio>
#include <cstdlib>

#include "dat/archive/qma_writer.h"
#include "dat/dat_builder.h"

namespace mosaicor {
namespace {

// A fixture that cannot be written leaves nothing worth testing.
[[noreturn]] void fail(const char* what, const std::string& path, const std::string& error) {
  // Prints, for example, "create QMA archive dir/world.qma failed: <error>". An empty error drops
  // the colon, which is how the DAT path calls it.
  std::fprintf(stderr, "%s %s failed%s%s\n", what, path.c_str(), error.empty() ? "" : ": ",
               error.c_str());
  std::abort();
}

}  // namespace

void write_world_dat(const std::string& path, const std::vector<spawn_world::Entry>& entries,
                     std::string_view label, uint32_t master_map_id, size_t compress_every) {
  std::vector<DatBuildFile> files;
  for (const spawn_world::Entry& e : entries) {
    if (e.label != label) continue;
    // files.size() counts only the files kept for this namespace. With compress_every 2, the 1st,
    // 3rd, 5th and so on are compressed; 0 turns compression off before the modulo could divide by
    // zero.
    const bool compress = compress_every != 0 && files.size() % compress_every == 0;
    files.push_back(DatBuildFile{e.file_id, e.bytes, compress});
  }
  DatBuildOptions options;
  options.master_map_id = master_map_id;
  if (!write_dat_file(path, std::move(files), options)) fail("write DAT container", path, "");
}

void write_world_qma(const std::string& path, const std::vector<spawn_world::Entry>& entries) {
  auto writer = QmaStreamWriter::create(path);
  if (!writer) fail("create QMA archive", path, writer.error().to_string());
  for (const spawn_world::Entry& e : entries) {
    auto added = writer->add(e.label, e.file_id, 0, e.bytes);
    if (!added) fail("add to QMA archive", path, added.error().to_string());
  }
  // finish is called on the moved writer, so it is not used again.
  auto finished = std::move(*writer).finish();
  if (!finished) fail("finish QMA archive", path, finished.error().to_string());
}

WorldFiles write_spawn_world(const std::string& dir) {
  const std::vector<spawn_world::Entry> entries = spawn_world::entries();
  // The directory is joined with a plain "/", and each file gets a fixed name.
  WorldFiles files{dir + "/portal.dat", dir + "/cell.dat", dir + "/local.dat", dir + "/world.qma"};
  write_world_dat(files.portal_dat, entries, kPortalLabel, 11);
  write_world_dat(files.cell_dat, entries, kCellLabel, 22);
  write_world_dat(files.local_dat, entries, kLocalLabel, 33);
  write_world_qma(files.qma, entries);
  return files;
}

}  // namespace mosaicor
