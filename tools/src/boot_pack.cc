/*
 * Writes boot.qma. The bundle entries selected by the boot keep set for one landblock are
 * streamed, in bundle order, into a temporary .boot.qma.partial. That file is read back for its
 * size and SHA-256, then renamed over boot.qma. The returned pack lists each covered key and
 * points at boot.qma by relative URL.
 */
#include "tools/src/boot_pack.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "common/src/file_io.h"
#include "common/src/quote.h"
#include "dat/src/archive/qma_writer.h"
#include "dat/src/keep_set_walk.h"
#include "manifest/src/digest.h"
#include "manifest/src/shard_key.h"
#include "tools/src/output_dir.h"
#include "tools/src/progress.h"

namespace mosaicor {

ToolResult<BootPack> write_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                     const std::string& output_dir) {
  const std::string path = join_path(output_dir, "boot.qma");
  auto qma_error = [&path](const DatError& error) {
    return std::unexpected(ToolError::qma_write(path, error.to_string()));
  };

  // Written under a temporary name and renamed into place once complete, so
  // a failed write never leaves a torn boot.qma where an earlier bake's
  // manifest describes a whole one.
  const std::string partial = join_path(output_dir, ".boot.qma.partial");
  ::unlink(partial.c_str());
  // A partial left by an earlier failed run was removed just above, before the writer creates the
  // file.
  auto writer = QmaStreamWriter::create(partial);
  if (!writer) return qma_error(writer.error());

  const KeepSet keep = compute_boot_keep_set(bundle, landblock);
  std::vector<const BundleEntries::value_type*> kept;
  for (const auto& entry : bundle.entries) {
    // Pointers keep the bundle's key order without copying entries before they are needed.
    if (keep.contains(entry.first)) kept.push_back(&entry);
  }
  BootPack pack;
  Progress progress("writing boot pack", kept.size());
  for (const auto* entry : kept) {
    const ResourceKey& key = entry->first;
    // A copy is made because add consumes the bytes, while the bundle is still read by later
    // phases.
    Bytes bytes(entry->second.begin(), entry->second.end());
    if (auto added = writer->add(key.label(), key.file_id, 0, std::move(bytes)); !added) {
      return qma_error(added.error());
    }
    pack.covers.push_back(format_shard_key(key.label(), key.file_id));
    progress.advance();
  }
  if (auto finished = std::move(*writer).finish(); !finished) return qma_error(finished.error());

  // Size and digest come from the bytes on disk, read back before the rename so boot.qma appears
  // only once they are known.
  auto written = read_whole_file(partial);
  if (!written) {
    return std::unexpected(ToolError::validation(
        fmt::format("re-read boot pack {}: {}", quoted_form(path), written.error().text)));
  }
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(written->data()),
                                      written->size());
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    return qma_error(DatError::io(IoError::from_errno(errno)));
  }
  pack.url = "boot.qma";
  pack.size = file.size();
  pack.sha256 = sha256_hex(file);
  return pack;
}

}  // namespace mosaicor
