#ifndef MOSAICOR_DAT_BOOT_REACHABILITY_H_
#define MOSAICOR_DAT_BOOT_REACHABILITY_H_

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "dat/archive/qma_reader.h"

namespace mosaicor {

// What the verification walk found in a boot pack. A DID is in at most one
// set; `missing` holds what was needed and is absent or undecodable.
struct BootReachability {
  std::set<uint32_t> reachable;
  std::set<uint32_t> missing;
  bool fully_packable = false;
};

// Walks the boot landblock's visual chain inside an opened boot pack. Reads
// each DID at most once; every problem is recorded in `missing`.
BootReachability walk_boot_pack(const QmaReader& boot_pack, uint32_t landblock);

// Three lines: the summary, then the reachable and missing lists.
std::string format_report(const BootReachability& reachability, uint32_t landblock);

// "  <label> (<n>): 0x... 0x..." with at most 32 DIDs, or "  <label>: (none)".
std::string format_did_list(std::string_view label, const std::set<uint32_t>& dids);

}  // namespace mosaicor

#endif  // MOSAICOR_DAT_BOOT_REACHABILITY_H_
