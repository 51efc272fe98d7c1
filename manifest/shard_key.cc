/*
 * Builds the text key and the path-safe slug that name a resource's shard.
 */
#include "manifest/shard_key.h"

#include <algorithm>

#include <fmt/format.h>

namespace mosaicor {

std::string format_shard_key(std::string_view label, uint32_t file_id) {
  // Label "eor/portal" with id 1 gives "eor/portal:0x00000001".
  return fmt::format("{}:0x{:08X}", label, file_id);
}

std::string namespace_slug(std::string_view label) {
  std::string slug(label);
  std::replace(slug.begin(), slug.end(), '/', '-');
  return slug;
}

}  // namespace mosaicor
