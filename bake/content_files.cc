/*
 * Names a file by the first 16 bytes of its SHA-256 and hands it to the output tree, which writes
 * it only when it is not already there.
 */
#include "bake/content_files.h"

#include <fmt/format.h>

#include "common/expected_macros.h"
#include "manifest/digest.h"

namespace mosaicor {

ToolResult<PublishedFile> put_named_by_digest(OutputTree& tree, const OutputDir& dir,
                                             std::string_view dir_name, std::string_view stem,
                                             std::string_view extension,
                                             std::span<const uint8_t> bytes, WriteCounts& counts) {
  const Sha256Digest digest = sha256(bytes);
  const std::string hex = hex_lower(std::span(digest).first(16));
  // For stem "index" and extension ".bin" the name is "index.{h}.bin"; an empty stem with ".pack"
  // gives "{h}.pack".
  const std::string name = stem.empty() ? fmt::format("{}{}", hex, extension)
                                        : fmt::format("{}.{}{}", stem, hex, extension);
  MOSAICOR_ASSIGN_OR_RETURN(const bool wrote,
                            tree.put_content_file(dir, name, digest_prefix(std::span(digest).first<16>()), bytes));
  counts.add(wrote);
  // The URL is relative to the tree root, while the listed SHA-256 is the full 64-digit digest,
  // not the 32-digit name.
  return PublishedFile{fmt::format("{}/{}", dir_name, name), bytes.size(), hex_lower(digest)};
}

}  // namespace mosaicor
