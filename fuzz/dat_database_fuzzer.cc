// Opens the input as a DAT container, then reads every file its directory
// lists.

#include <cstddef>
#include <cstdint>

#include "dat/dat_database.h"
#include "fuzz/scratch.h"

using mosaicor::DatDatabase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = mosaicor::fuzz::write_scratch_file("input.dat", {data, size});
  auto database = DatDatabase::open(path);
  if (!database) {
    (void)database.error().to_string();
    return 0;
  }
  for (const auto& [id, entry] : database->files()) {
    auto bytes = database->get_file(id);
    if (!bytes) (void)bytes.error().to_string();
  }
  return 0;
}
