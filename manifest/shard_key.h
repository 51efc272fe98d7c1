#ifndef MOSAICOR_MANIFEST_SHARD_KEY_H_
#define MOSAICOR_MANIFEST_SHARD_KEY_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace mosaicor {

// "<label>:0x<ID>" with the id as eight upper-case hex digits.
std::string format_shard_key(std::string_view label, uint32_t file_id);

// The label with every '/' replaced by '-'; accepts any text.
std::string namespace_slug(std::string_view label);

}  // namespace mosaicor

#endif  // MOSAICOR_MANIFEST_SHARD_KEY_H_
