#ifndef MOSAICOR_BAKE_OPTIONS_H_
#define MOSAICOR_BAKE_OPTIONS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/number_parse.h"

namespace mosaicor {

// The command line as parsed, in option table order.
struct Args {
  std::optional<std::string> input;
  std::optional<std::string> eor_portal;
  std::optional<std::string> eor_cell;
  std::optional<std::string> eor_local;
  std::optional<uint32_t> boot_landblock;
  std::optional<uint32_t> manifest_version;
  std::optional<std::string> output;
  std::optional<bool> verify_boot_reachability;
  std::optional<uint32_t> pack_size;
  std::optional<uint32_t> compression_level;
  std::optional<uint32_t> catalog_version;
  std::optional<uint32_t> threads;
  bool no_cache = false;
};

// What every pipeline is handed; owned by main for the whole run.
struct MosaicorOptions {
  std::string output;
  std::optional<std::string> input;
  std::optional<std::string> eor_portal;
  std::optional<std::string> eor_cell;
  std::optional<std::string> eor_local;
  uint32_t boot_landblock = 0xA9B4;
  uint32_t manifest_version = 2;
  // Schema 3 only: the size at which a pack is closed, and the zstd level of
  // its entries.
  uint64_t pack_size = 4u << 20;
  int compression_level = 9;
  // Schema 3 only: one catalog per namespace (2), or the index read in
  // parts (3).
  uint32_t catalog_version = 2;
  // The threads that digest and compress; 0: as many as the hardware has.
  unsigned threads = 0;
  // Where re-bake stamps are kept (stamps_cache.h); none: not kept.
  std::optional<std::string> cache_dir;
};

// Parses the process arguments. Help, version and usage errors are printed
// here; the int is then the exit status (0 or 2).
std::variant<Args, int> parse_args(int argc, const char* const* argv);

// A run as the command line asks for it: the pipeline's options, and whether
// to verify the boot pack's reachability after writing it.
struct RunRequest {
  MosaicorOptions options;
  bool verify_boot_reachability = false;
};

// Fills a RunRequest from Args; a value that should be present and is not
// is the error "the following required argument was not provided: <field>".
std::expected<RunRequest, std::string> options_from_args(Args args);

}  // namespace mosaicor

#endif  // MOSAICOR_BAKE_OPTIONS_H_
