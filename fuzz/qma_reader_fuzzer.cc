// Opens the input as a QMA archive, reads every entry the way a whole
// archive is enumerated, and looks up ids in every span besides. What could
// be read must then survive the writer: written to a new archive and read
// back, every resource keeps its bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "dat/archive/qma_reader.h"
#include "dat/archive/qma_writer.h"
#include "fuzz/scratch.h"

namespace mosaicor {
namespace {

[[noreturn]] void fail(const char* what, const ResourceKey& key) {
  std::fprintf(stderr, "qma_reader: %s: %s 0x%08X\n", what, std::string(key.ns.as_str()).c_str(),
               key.file_id);
  std::abort();
}

void check_rewrite(const std::map<ResourceKey, Bytes>& resources) {
  const std::string path = fuzz::scratch_path("rewritten.qma");
  auto writer = QmaStreamWriter::create(path);
  if (!writer) std::abort();
  for (const auto& [key, bytes] : resources) {
    if (!writer->add(key.ns.as_str(), key.file_id, 0, bytes)) fail("the writer refused", key);
  }
  if (!std::move(*writer).finish()) std::abort();

  auto reader = QmaReader::open(path);
  if (!reader) std::abort();
  for (const auto& [key, bytes] : resources) {
    auto again = reader->get_file_in_namespace(key.ns.as_str(), key.file_id);
    if (!again || *again != bytes) fail("rewritten and read back differently", key);
  }
}

}  // namespace
}  // namespace mosaicor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mosaicor;
  const std::string path = fuzz::write_scratch_file("input.qma", {data, size});
  auto reader = QmaReader::open(path);
  if (!reader) {
    (void)reader.error().to_string();
    return 0;
  }
  std::map<ResourceKey, Bytes> resources;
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
    if (!bytes) {
      (void)bytes.error().to_string();
      continue;
    }
    resources.insert_or_assign(ResourceKey{*ns, entry->file_id}, std::move(*bytes));
  }
  for (const auto& span : reader->spans()) {
    (void)reader->get_file_in_namespace(span.ns.as_str(), 0);
    (void)reader->get_file_in_namespace(span.ns.as_str(), 0xFFFFFFFF);
  }
  check_rewrite(resources);
  return 0;
}
