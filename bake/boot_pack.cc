/*
 * Writes the boot pack. The entries the boot keep set picks for a landblock are streamed into a
 * QMA writer through a duplicate of a temporary file's descriptor. The bytes are then read back
 * through the original descriptor to take the pack's size and SHA-256, and the temporary is staged
 * under the boot pack name. stream_boot_pack owns the writer and returns the shard keys of what it
 * wrote; write_boot_pack owns the temporary file and the staging.
 */
#include "bake/boot_pack.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "common/quote.h"
#include "dat/archive/qma_writer.h"
#include "dat/keep_set_walk.h"
#include "manifest/digest.h"
#include "manifest/layout.h"
#include "manifest/shard_key.h"
#include "cli/progress.h"

namespace mosaicor {

ToolResult<std::vector<std::string>> stream_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                                      UniqueFd fd, const std::string& path) {
  // A writer failure at create, add or finish becomes a QmaWrite error naming the boot pack path.
  auto qma_error = [&path](const DatError& error) {
    return ToolError::qma_write(path, error.to_string());
  };
  MOSAICOR_ASSIGN_OR_RETURN(QmaStreamWriter writer, QmaStreamWriter::create(std::move(fd)), qma_error);

  const KeepSet keep = compute_boot_keep_set(bundle, landblock);
  // Pointers into the bundle, taken in its iteration order, so the pack holds entries in that
  // order and the progress total is known before writing starts.
  std::vector<const BundleEntries::value_type*> kept;
  for (const auto& entry : bundle.entries) {
    if (keep.contains(entry.first)) kept.push_back(&entry);
  }
  std::vector<std::string> covers;
  Progress progress("writing boot pack", kept.size());
  for (const auto* entry : kept) {
    const ResourceKey& key = entry->first;
    MOSAICOR_RETURN_IF_ERROR(writer.add(key.label(), key.file_id, 0,
                               Bytes(entry->second.begin(), entry->second.end())),
                    qma_error);
    // Each cover is the shard key of an entry just written, so covers follow the pack's order.
    covers.push_back(format_shard_key(key.label(), key.file_id));
    progress.advance();
  }
  // finish consumes the writer; the pack is complete only once it succeeds.
  MOSAICOR_RETURN_IF_ERROR(std::move(writer).finish(), qma_error);
  return covers;
}

ToolResult<BootPack> write_boot_pack(const AssetBundle& bundle, uint32_t landblock,
                                     OutputTree& tree) {
  const std::string name(layout::kBootPack);
  const std::string path = tree.root().child_path(name);
  const FailureContext io_context = FailureContext::boot_pack(path);
  auto io_error = [&io_context](const IoError& error) { return io_context.error(error); };

  MOSAICOR_ASSIGN_OR_RETURN(TemporaryFile temporary, tree.create_temporary(name), io_error);
  // The writer closes its own handle; this process reads its bytes back
  // through the one it keeps.
  MOSAICOR_ASSIGN_OR_RETURN(UniqueFd writer, duplicate(temporary.fd.get()), io_error);
  BootPack pack;
  MOSAICOR_ASSIGN_OR_RETURN(pack.covers, stream_boot_pack(bundle, landblock, std::move(writer), path));

  MOSAICOR_ASSIGN_OR_RETURN(const std::string written, read_whole_file(temporary.fd.get()),
                   [&path](const IoError& error) {
                     return ToolError::validation(fmt::format(
                         "re-read boot pack {}: {}", quoted_form(path), error.text));
                   });
  // The read-back text viewed as bytes, without a copy, for the size, the digest and staging.
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(written.data()),
                                      written.size());
  // The URL is the bare boot pack name, relative to the output root.
  pack.url = name;
  pack.size = file.size();
  pack.sha256 = sha256_hex(file);
  MOSAICOR_ASSIGN_OR_RETURN(const bool replaced,
                   tree.stage_temporary(std::move(temporary), tree.root(), name, file, io_context));
  // A replaced file counts in the first slot of the write counts, one already holding these bytes
  // in the second.
  log_write_counts("boot pack", WriteCounts{replaced ? 1u : 0u, replaced ? 0u : 1u});
  return pack;
}

}  // namespace mosaicor
