#ifndef MOSAICOR_DAT_FILE_TYPE_GFX_OBJ_H_
#define MOSAICOR_DAT_FILE_TYPE_GFX_OBJ_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mosaicor {

// The surface DIDs of a GfxObj, taken straight from its bytes without
// decoding the rest of the object: a packed count at offset 8 (1, 2 or 4
// bytes), then one u32 per surface. None when the bytes end early anywhere;
// there is no partial list.
std::optional<std::vector<uint32_t>> read_gfx_obj_surfaces(std::span<const uint8_t> bytes);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_FILE_TYPE_GFX_OBJ_H_
