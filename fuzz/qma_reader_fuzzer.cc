// Opens the input as a QMA archive, then reads every entry the way a whole
// archive is enumerated, and looks up an id in every span besides.

#include <cstddef>
#include <cstdint>

#include "dat/src/archive/qma_reader.h"
#include "fuzz/scratch.h"

using mosaicor::QmaReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = mosaicor::fuzz::write_scratch_file("input.qma", {data, size});
  auto reader = QmaReader::open(path);
  if (!reader) {
    (void)reader.error().to_string();
    return 0;
  }
  for (uint32_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) {
      (void)entry.error().to_string();
      continue;
    }
    auto ns = entry->namespace_id();
    if (!ns) {
      (void)ns.error().to_string();
      continue;
    }
    auto bytes = reader->get_file_in_namespace(ns->as_str(), entry->file_id);
    if (!bytes) (void)bytes.error().to_string();
  }
  for (const auto& span : reader->spans()) {
    (void)reader->get_file_in_namespace(span.ns.as_str(), 0);
    (void)reader->get_file_in_namespace(span.ns.as_str(), 0xFFFFFFFF);
  }
  return 0;
}
