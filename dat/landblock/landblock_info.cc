#include "dat/landblock/landblock_info.h"

#include "common/expected_macros.h"
#include "common/record_reader.h"

namespace mosaicor {

namespace {

// Smallest encoded sizes, which bound what a declared count may reserve.
constexpr size_t kStabSize = 32;
constexpr size_t kMinBuildInfoSize = 40;
constexpr size_t kMinPortalSize = 8;
constexpr size_t kRestrictionEntrySize = 8;

}  // namespace

ReadResult<Stab> Stab::read(ByteCursor& in) {
  RecordReader r(in, "Stab");
  Stab stab{};
  r.field("id", stab.id);
  r.field("frame", stab.frame, read_frame);
  return r.finish(stab);
}

ReadResult<PortalInternal> PortalInternal::read(ByteCursor& in) {
  RecordReader r(in, "PortalInternal");
  PortalInternal portal{};
  uint16_t num_stabs = 0;
  r.field("flags", portal.flags);
  r.field("other_cell_id", portal.other_cell_id);
  r.field("other_portal_id", portal.other_portal_id);
  r.field("num_stabs", num_stabs);
  r.list("stab_list", num_stabs, portal.stab_list);
  // An odd stab list is padded to a 4-byte boundary. The padding is skipped,
  // not read: data may end inside it.
  r.skip(num_stabs % 2 == 1 ? 2 : 0);
  return r.finish(std::move(portal));
}

ReadResult<BuildInfo> BuildInfo::read(ByteCursor& in) {
  RecordReader r(in, "BuildInfo");
  BuildInfo building{};
  uint32_t num_portals = 0;
  r.field("model_id", building.model_id);
  r.field("frame", building.frame, read_frame);
  r.field("num_leaves", building.num_leaves);
  r.field("num_portals", num_portals);
  r.list("portals", num_portals, kMinPortalSize, building.portals, PortalInternal::read);
  return r.finish(std::move(building));
}

ReadResult<RestrictionTable> RestrictionTable::read(ByteCursor& in) {
  RecordReader r(in, "RestrictionTable");
  RestrictionTable table;
  uint16_t count = 0;
  uint16_t bucket_size = 0;  // a hashing hint of the writer; nothing needs it
  r.field("count", count);
  r.field("_bucket_size", bucket_size);
  r.map("tables", count, kRestrictionEntrySize, table.tables, read_le<uint32_t>);
  return r.finish(std::move(table));
}

ReadResult<LandblockInfo> LandblockInfo::read(ByteCursor& in) {
  RecordReader r(in, "LandblockInfo");
  LandblockInfo info{};
  uint32_t num_objects = 0;
  uint16_t num_buildings = 0;
  r.field("id", info.id);
  r.field("num_cells", info.num_cells);
  r.field("num_objects", num_objects);
  r.list("objects", num_objects, kStabSize, info.objects, Stab::read);
  // Both 16-bit fields precede the buildings, though only the first counts them.
  r.field("num_buildings", num_buildings);
  r.field("pack_mask", info.pack_mask);
  r.list("buildings", num_buildings, kMinBuildInfoSize, info.buildings, BuildInfo::read);
  if (info.pack_mask & kHasRestrictionTable) {
    r.field("restriction_tables", info.restriction_tables, RestrictionTable::read);
  }
  return r.finish(std::move(info));
}

DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const uint8_t> bytes) {
  ByteCursor in(bytes);
  MOSAICOR_ASSIGN_OR_RETURN(LandblockInfo info, read(in), DatError::bin_read);
  return info;
}

}  // namespace mosaicor
