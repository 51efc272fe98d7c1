/*
 * Turns the command line into the bake's options in two steps. parse_args reads every option as
 * text through CLI11, checking each with a validator built on the same parse function that later
 * converts it, and returns either the typed Args or the exit status to return. options_from_args
 * then requires every field that has a default, moves the values into MosaicorOptions and looks up
 * the cache directory unless --no-cache was given. Options with defaults keep them as text, so a
 * default and a typed value take one path through the parsers.
 */
#include "bake/options.h"

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/expected_macros.h"
#include "cli/number_parse.h"
#include "common/quote.h"
#include "bake/stamps_cache.h"

namespace mosaicor {
namespace {

constexpr const char* kAbout =
    "Slice a quillmarsh asset bundle into content-addressable shards + a manifest + a boot pack";

constexpr const char* kInputHelp =
    "Existing QMA bundle to shard. Can be combined with `--eor-portal` / `--eor-cell` / "
    "`--eor-local` \u2014 when both are passed, the QMA is read first (so non-retail namespaces "
    "like `quillmarsh/core` are preserved) and the canonical DATs layer on top (so "
    "`eor/cell|portal|local` records the QMA may have pruned re-appear)";
constexpr const char* kPortalHelp =
    "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace";
constexpr const char* kCellHelp =
    "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace";
constexpr const char* kLocalHelp =
    "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace";
constexpr const char* kBootLandblockHelp =
    "Spawn-area landblock for boot-pack inclusion. Hexadecimal, with or without a 0x prefix; "
    "defaults to `0xA9B4` (the default spawn town). The default is given as text so that it "
    "flows through the hex parser exactly once (a numeric default would be displayed in decimal "
    "and then re-parsed as hex, scrambling the value)";
constexpr const char* kManifestVersionHelp =
    "Manifest schema version to emit (1, 2 or 3). Phase 5.2 obj 5 added v2 as the new default; v1 "
    "stays available for one release cycle to drain in-flight CDN deploys. v2 emission produces "
    "a \u22482 KB top-level JSON + per-namespace binary catalogs in `manifest/` + 2-level-prefix "
    "shard layout + convention-URL symlinks";
constexpr const char* kOutputHelp =
    "Output directory. Created if missing. Will contain `manifest.json`, `shards/`, `boot.qma`, "
    "and (v2 only) `manifest/<namespace>.bin` per-namespace catalogs";
constexpr const char* kVerifyHelp =
    "After writing `boot.qma`, run the read-only boot-reachability walk against it (E4) and print "
    "whether `--boot-landblock` is *fully packable* \u2014 i.e. every "
    "GfxObj/Surface/SurfaceTexture/ Texture/Palette its spawn-area placements reference made it "
    "into the boot pack. Exits non-zero (code 3) when NOT fully packable so CI can gate the "
    "generated boot pack. Additive: off by default, leaves the produced files untouched";

constexpr const char* kPackSizeHelp =
    "Schema 3: the size in bytes at which a pack is closed (a single larger resource makes a "
    "larger pack)";
constexpr const char* kCompressionLevelHelp =
    "Schema 3: the zstd level of pack entries, 1 to 22";
constexpr const char* kCatalogVersionHelp =
    "Schema 3: how the release lists its resources: 2, one catalog per namespace; 3, an index "
    "that clients read in parts and update by delta";
constexpr const char* kThreadsHelp =
    "Schema 3: the threads that digest and compress pack entries, 1 to 256; the packs are the "
    "same for any number (default: as many as the hardware has)";
constexpr const char* kNoCacheHelp =
    "Keep no re-bake state: do not read or write the stamps that let the next bake into the same "
    "output directory skip reading back what is unchanged (kept per user in "
    "`$MOSAICOR_CACHE_DIR`, else `$XDG_CACHE_HOME/mosaicor` or `~/.cache/mosaicor`; an empty "
    "`MOSAICOR_CACHE_DIR` turns them off too)";

// A CLI11 validator accepts by returning an empty string and rejects by returning the message.
// This one rejects only an empty value, as in --output ''.
CLI::Validator non_empty() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return value.empty() ? std::string("a value is required but none was supplied")
                             : std::string();
      },
      "", "NON_EMPTY");
}

// Wraps a parse function as a validator, so an option is rejected by the very rule that later
// converts it. With prefix_with_value the quoted value goes before the parser's message; without
// it, as for the boot landblock, the message stands alone. An empty value is rejected before the
// parser runs.
CLI::Validator checked_by(std::expected<uint32_t, std::string> (*parse)(std::string_view),
                          bool prefix_with_value) {
  return CLI::Validator(
      [parse, prefix_with_value](std::string& value) -> std::string {
        if (value.empty()) return "a value is required but none was supplied";
        auto parsed = parse(value);
        if (parsed) return {};
        if (!prefix_with_value) return parsed.error();
        return fmt::format("invalid value {}: {}", quoted_form(value), parsed.error());
      },
      "", "");
}

// Text the decimal parser refuses keeps that parser's message. 4096 itself is accepted and 4095 is
// not.
std::expected<uint32_t, std::string> parse_pack_size(std::string_view text) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t size, parse_decimal_u32(text));
  if (size < 4096) return std::unexpected(std::string("a pack is at least 4096 bytes"));
  return size;
}

// Bounds are inclusive: 0 and 23 are rejected.
std::expected<uint32_t, std::string> parse_compression_level(std::string_view text) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t level, parse_decimal_u32(text));
  if (level < 1 || level > 22) return std::unexpected(std::string("the level is 1 to 22"));
  return level;
}

// Any other number, 1 or 4 included, is rejected after decimal parsing succeeds.
std::expected<uint32_t, std::string> parse_catalog_version(std::string_view text) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t version, parse_decimal_u32(text));
  if (version != 2 && version != 3) return std::unexpected(std::string("the catalog version is 2 or 3"));
  return version;
}

// An absent --threads never reaches here; only a given value is checked.
std::expected<uint32_t, std::string> parse_thread_count(std::string_view text) {
  MOSAICOR_ASSIGN_OR_RETURN(const uint32_t threads, parse_decimal_u32(text));
  if (threads < 1 || threads > 256) return std::unexpected(std::string("the count is 1 to 256"));
  return threads;
}

}  // namespace

// Returns Args on success, or the status to exit with. CLI11 reports --help and --version as a
// ParseError with status 0, and every other parse error is printed and becomes 2.
std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  CLI::App app(kAbout, "quillmarsh-tools");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "quillmarsh-tools 0.1.0", "Print version");
  // With the Throw policy, an option given twice is a parse error instead of one of its values
  // winning.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::string input, portal, cell, local, output;
  // Defaults are text, so they pass the same validators and parsers as values the user types.
  std::string boot_landblock = "0xA9B4";
  std::string manifest_version = "2";
  bool verify = false;
  std::string pack_size = "4194304";
  std::string compression_level = "9";
  std::string catalog_version = "2";
  // No default: whether --threads was given is read from its option's count, and only then is it
  // parsed.
  std::string threads;
  bool no_cache = false;

  auto* input_opt = app.add_option("--input", input, kInputHelp)->type_name("QMA")->check(non_empty());
  auto* portal_opt =
      app.add_option("--eor-portal", portal, kPortalHelp)->type_name("DAT")->check(non_empty());
  auto* cell_opt = app.add_option("--eor-cell", cell, kCellHelp)->type_name("DAT")->check(non_empty());
  auto* local_opt =
      app.add_option("--eor-local", local, kLocalHelp)->type_name("DAT")->check(non_empty());
  app.add_option("--boot-landblock", boot_landblock, kBootLandblockHelp)
      ->type_name("BOOT_LANDBLOCK")
      ->capture_default_str()
      ->check(checked_by(parse_hex_u32, false));
  app.add_option("--manifest-version", manifest_version, kManifestVersionHelp)
      ->type_name("VERSION")
      ->capture_default_str()
      ->check(checked_by(parse_decimal_u32, true));
  app.add_option("--output", output, kOutputHelp)->type_name("DIR")->required()->check(non_empty());
  app.add_option("--pack-size", pack_size, kPackSizeHelp)
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(checked_by(parse_pack_size, true));
  app.add_option("--compression-level", compression_level, kCompressionLevelHelp)
      ->type_name("LEVEL")
      ->capture_default_str()
      ->check(checked_by(parse_compression_level, true));
  app.add_option("--catalog-version", catalog_version, kCatalogVersionHelp)
      ->type_name("VERSION")
      ->capture_default_str()
      ->check(checked_by(parse_catalog_version, true));
  auto* threads_opt = app.add_option("--threads", threads, kThreadsHelp)
                          ->type_name("COUNT")
                          ->check(checked_by(parse_thread_count, true));
  // disable_flag_override rejects a value on the flag, such as --verify-boot-reachability=false.
  auto* verify_opt =
      app.add_flag("--verify-boot-reachability", verify, kVerifyHelp)->disable_flag_override();
  app.add_flag("--no-cache", no_cache, kNoCacheHelp)->disable_flag_override();

  try {
    app.parse(argc, argv);
    // A flag given twice is a usage error like any repeated option.
    if (verify_opt->count() > 1) {
      throw CLI::ArgumentMismatch(verify_opt->get_name(), 1, verify_opt->count());
    }
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error and returns CLI11's status. Every nonzero
    // status is folded into 2.
    const int status = app.exit(e, std::cout, std::cerr);
    return status == 0 ? 0 : 2;
  }

  Args args;
  // An option counts as given only if it appeared on the command line, so an unused input stays
  // nullopt rather than an empty path. The value is moved out of the local.
  auto present = [](CLI::Option* opt, std::string& value) -> std::optional<std::string> {
    if (opt->count() == 0) return std::nullopt;
    return std::move(value);
  };
  args.input = present(input_opt, input);
  args.eor_portal = present(portal_opt, portal);
  args.eor_cell = present(cell_opt, cell);
  args.eor_local = present(local_opt, local);
  // The default is text, so it goes through the hex parser exactly once,
  // like a value typed by the user.
  if (auto v = parse_hex_u32(boot_landblock)) args.boot_landblock = *v;
  // Each conversion repeats a check the validator already passed. If one failed, the field would
  // stay unset and options_from_args would report it as missing.
  if (auto v = parse_decimal_u32(manifest_version)) args.manifest_version = *v;
  args.output = std::move(output);
  args.verify_boot_reachability = verify;
  if (auto v = parse_pack_size(pack_size)) args.pack_size = *v;
  if (auto v = parse_compression_level(compression_level)) args.compression_level = *v;
  if (auto v = parse_catalog_version(catalog_version)) args.catalog_version = *v;
  // Without --threads, args.threads stays unset and becomes 0 in options_from_args.
  if (threads_opt->count() != 0) {
    if (auto v = parse_thread_count(threads)) args.threads = *v;
  }
  args.no_cache = no_cache;
  return args;
}

// Fails with a message naming the first unset field in the order checked, worded like CLI11's own.
// The input paths stay optional: which of them are needed is decided when the bundle is read.
std::expected<RunRequest, std::string> options_from_args(Args args) {
  auto missing = [](const char* field) {
    return std::unexpected(
        fmt::format("the following required argument was not provided: {}", field));
  };
  MosaicorOptions options;
  options.input = std::move(args.input);
  options.eor_portal = std::move(args.eor_portal);
  options.eor_cell = std::move(args.eor_cell);
  options.eor_local = std::move(args.eor_local);
  if (!args.boot_landblock) return missing("boot_landblock");
  options.boot_landblock = *args.boot_landblock;
  if (!args.manifest_version) return missing("manifest_version");
  options.manifest_version = *args.manifest_version;
  if (!args.output) return missing("output");
  options.output = std::move(*args.output);
  if (!args.verify_boot_reachability) return missing("verify_boot_reachability");
  if (!args.pack_size) return missing("pack_size");
  options.pack_size = *args.pack_size;
  if (!args.compression_level) return missing("compression_level");
  // The cast cannot overflow, since the parser allows 22 at most.
  options.compression_level = static_cast<int>(*args.compression_level);
  if (!args.catalog_version) return missing("catalog_version");
  options.catalog_version = *args.catalog_version;
  // An absent count is carried on as 0.
  options.threads = args.threads.value_or(0);
  // With --no-cache, cache_dir keeps the default of MosaicorOptions and the environment is never
  // read.
  if (!args.no_cache) options.cache_dir = cache_dir_from_environment();
  // The reachability flag travels beside the options rather than inside them, because run takes it
  // as a separate argument.
  return RunRequest{std::move(options), *args.verify_boot_reachability};
}

}  // namespace mosaicor
