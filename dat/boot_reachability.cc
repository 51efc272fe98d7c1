/*
 * Checks that a boot pack holds everything the boot landblock's visual chain needs. It reads the
 * landblock info from the cell namespace, then hands the decoded info and a Walker to
 * walk_landblock_models. The Walker's enter, palette and undecodable methods are its interface to
 * that walk. The Walker fetches each portal DID at most once and sorts it into reachable or
 * missing. The formatting functions turn the result into a summary line and two capped DID lists.
 */
#include "dat/boot_reachability.h"

#include <fmt/format.h>

#include "dat/visual_chain.h"

namespace mosaicor {
namespace {

// Caps the DIDs printed per list; the rest are only counted.
constexpr size_t kMaxListedDids = 32;

// Records each DID by the outcome of its fetch, after the fetch; a record
// that is present but does not decode is moved to `missing`. Palettes are
// fetched like everything else, so an absent one counts.
class Walker {
 public:
  explicit Walker(const QmaReader& boot_pack) : boot_pack_(boot_pack) {}

  std::optional<Bytes> fetch_portal(uint32_t did) {
    // A DID already in either set returns nothing, so a shared record is neither fetched nor
    // walked twice, and a missing one is not retried.
    if (result_.reachable.contains(did) || result_.missing.contains(did)) return std::nullopt;
    auto bytes = boot_pack_.get_file_in_namespace(kPortalLabel, did);
    if (!bytes) {
      result_.missing.insert(did);
      return std::nullopt;
    }
    result_.reachable.insert(did);
    return std::move(*bytes);
  }

  std::optional<Bytes> enter(uint32_t did) { return fetch_portal(did); }
  // Palettes are only checked for presence; their bytes are dropped.
  void palette(uint32_t did) { fetch_portal(did); }
  // fetch_portal had already marked it reachable; erasing first keeps the DID in one set only.
  void undecodable(uint32_t did) {
    result_.reachable.erase(did);
    result_.missing.insert(did);
  }

  BootReachability& result() { return result_; }

 private:
  const QmaReader& boot_pack_;
  BootReachability result_;
};

}  // namespace

BootReachability walk_boot_pack(const QmaReader& boot_pack, uint32_t landblock) {
  Walker walker(boot_pack);
  const uint32_t info_did = landblock_info_did(landblock);
  auto info_bytes = boot_pack.get_file_in_namespace(kCellLabel, info_did);
  // A failed fetch and a failed unpack end the same way: the info DID counts as missing and no
  // models are walked.
  auto info = info_bytes ? LandblockInfo::unpack(*info_bytes)
                         : DatResult<LandblockInfo>(std::unexpected(info_bytes.error()));
  if (!info) {
    walker.result().missing.insert(info_did);
  } else {
    walker.result().reachable.insert(info_did);
    walk_landblock_models(walker, *info);
  }
  BootReachability result = std::move(walker.result());
  // True only when nothing was missing, the info record included.
  result.fully_packable = result.missing.empty();
  return result;
}

std::string format_did_list(std::string_view label, const std::set<uint32_t>& dids) {
  if (dids.empty()) return fmt::format("  {}: (none)\n", label);
  std::string line = fmt::format("  {} ({}):", label, dids.size());
  size_t listed = 0;
  for (uint32_t did : dids) {
    // With 40 DIDs the 32 smallest are printed, since std::set iterates in ascending order,
    // followed by "(+8 more)".
    if (listed == kMaxListedDids) break;
    line += fmt::format(" 0x{:08X}", did);
    ++listed;
  }
  if (dids.size() > kMaxListedDids) {
    line += fmt::format(" \u2026 (+{} more)", dids.size() - kMaxListedDids);
  }
  line += '\n';
  return line;
}

std::string format_report(const BootReachability& reachability, uint32_t landblock) {
  return fmt::format(
             "boot-reachability: landblock=0x{:04X} fully_packable={} reachable={} missing={}\n",
             landblock, reachability.fully_packable, reachability.reachable.size(),
             reachability.missing.size()) +
         format_did_list("reachable", reachability.reachable) +
         format_did_list("missing", reachability.missing);
}

}  // namespace mosaicor
