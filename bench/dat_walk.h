#ifndef MOSAICOR_BENCH_DAT_WALK_H_
#define MOSAICOR_BENCH_DAT_WALK_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dat/dat_database.h"
#include "manifest/digest.h"

namespace mosaicor {

// What the floor programs share: every resource of the DAT container at
// `path`, read in the order of its offsets and digested once, handed to
// `take(id, bytes, digest)`. A failure ends the program.
template <typename Take>
void walk_dat(const char* path, Take&& take) {
  auto db = DatDatabase::open(path);
  if (!db) {
    std::fprintf(stderr, "%s: %s\n", path, db.error().to_string().c_str());
    std::exit(1);
  }
  std::vector<const DatFileEntry*> files;
  files.reserve(db->files().size());
  for (const auto& [id, entry] : db->files()) files.push_back(&entry);
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->offset < b->offset; });
  for (const auto* entry : files) {
    auto bytes = db->get_file(entry->id);
    if (!bytes) {
      std::fprintf(stderr, "read %08X: %s\n", entry->id, bytes.error().to_string().c_str());
      std::exit(1);
    }
    const Sha256Digest full = sha256(*bytes);
    DigestPrefix digest;
    std::memcpy(digest.data(), full.data(), digest.size());
    take(entry->id, *bytes, digest);
  }
}

}  // namespace mosaicor

#endif  // MOSAICOR_BENCH_DAT_WALK_H_
