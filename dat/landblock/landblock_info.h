#ifndef MOSAICOR_DAT_LANDBLOCK_LANDBLOCK_INFO_H_
#define MOSAICOR_DAT_LANDBLOCK_LANDBLOCK_INFO_H_

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_cursor.h"
#include "common/math.h"
#include "common/read_error.h"
#include "dat/dat_error.h"

namespace mosaicor {

// A placed object: `id` is the DID of its model (a Setup or a GfxObj).
struct Stab {
  uint32_t id;
  Frame frame;

  static ReadResult<Stab> read(ByteCursor& in);
};

// A building portal. Its stab list is padded to a multiple of 4 bytes.
struct PortalInternal {
  uint16_t flags;
  uint16_t other_cell_id;
  uint16_t other_portal_id;
  std::vector<uint16_t> stab_list;

  static ReadResult<PortalInternal> read(ByteCursor& in);
};

// A building: `model_id` is the DID of its model (a Setup or a GfxObj).
struct BuildInfo {
  uint32_t model_id;
  Frame frame;
  uint32_t num_leaves;
  std::vector<PortalInternal> portals;

  static ReadResult<BuildInfo> read(ByteCursor& in);
};

struct RestrictionTable {
  std::unordered_map<uint32_t, uint32_t> tables;

  static ReadResult<RestrictionTable> read(ByteCursor& in);
};

// What stands on one landblock: placed objects and buildings, whose model
// DIDs the boot walks follow, and an optional restriction table.
struct LandblockInfo {
  // `pack_mask` bit announcing a restriction table after the buildings.
  static constexpr uint16_t kHasRestrictionTable = 0x0001;

  uint32_t id;
  uint32_t num_cells;
  std::vector<Stab> objects;
  uint16_t pack_mask;
  std::vector<BuildInfo> buildings;
  std::optional<RestrictionTable> restriction_tables;

  // Reads the whole asset from position 0; a read failure is `BinRead`.
  static DatResult<LandblockInfo> unpack(std::span<const uint8_t> bytes);
  static ReadResult<LandblockInfo> read(ByteCursor& in);
};

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_LANDBLOCK_LANDBLOCK_INFO_H_
