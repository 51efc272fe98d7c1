// mosaicor-inspect: looks inside what mosaicor publishes, the way a client
// or a CDN engineer would, without trusting it.
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "inspect/commands.h"
#include "cli/logging.h"
#include "cli/number_parse.h"
#include "cli/usage.h"
#include "cli/version.h"

namespace {

// Refuses an ID that parse_hex_u32 cannot read, returning that function's message; an empty string
// tells CLI11 the value is accepted. The dispatch at the end of main dereferences parse_hex_u32's
// result unchecked because of this.
CLI::Validator hex_file_id() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = mosaicor::parse_hex_u32(value);
        return parsed ? std::string() : parsed.error();
      },
      "", "");
}

}  // namespace

// Declares every subcommand with its options bound to local variables, parses the arguments,
// applies the log level, and then runs exactly one subcommand, returning its exit status.
int main(int argc, char** argv) {
  // The logger is set up before parsing; the level chosen by -q and -v can only be applied once
  // parsing has filled those flags.
  mosaicor::init_logger();
  CLI::App app("Inspect and check the output of mosaicor: namespace catalogs, QMA archives and "
               "whole output directories",
               "mosaicor-inspect");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", mosaicor::version_text("mosaicor-inspect"), "Print version");
  mosaicor::prefix_usage_errors(app);
  // A bare mosaicor-inspect with no subcommand is a usage error.
  app.require_subcommand(1);
  bool quiet = false;
  // Bound to an int, the flag counts its occurrences: -v gives 1 and -vv gives 2.
  int verbose = 0;
  app.add_flag("-q,--quiet", quiet, "Log nothing but failures (over MOSAICOR_LOG)");
  app.add_flag("-v,--verbose", verbose,
               "Log more: -v as MOSAICOR_LOG=info, -vv as MOSAICOR_LOG=debug");

  // These variables are shared by several subcommands; only one subcommand is parsed, so each
  // holds that one's value.
  std::string file, dir, label, id_text;
  std::optional<std::string> output;

  auto* catalog = app.add_subcommand(
      "catalog", "List a namespace catalog (manifest/<namespace>.bin): one line per entry with "
                 "file id, the 32 hex digits of its digest, and size in bytes");
  catalog->add_option("FILE", file, "Catalog file")->required();

  auto* qma = app.add_subcommand("qma", "Look inside a QMA archive such as boot.qma");
  // qma must be followed by list or extract, so a parsed qma always leaves one of the two set.
  qma->require_subcommand(1);
  auto* list = qma->add_subcommand(
      "list", "List every index entry: shard key, type id, size, stored size and flags");
  list->add_option("FILE", file, "QMA archive")->required();
  auto* extract = qma->add_subcommand(
      "extract", "Write one resource's bytes, decompressed, to standard output or to OUT");
  extract->add_option("FILE", file, "QMA archive")->required();
  // Positionals are taken in the order they are added: FILE, then NAMESPACE, then ID.
  extract->add_option("NAMESPACE", label, "Namespace label, e.g. eor/portal")->required();
  extract->add_option("ID", id_text, "File id in hexadecimal, e.g. 0x01000A2B")
      ->required()
      ->check(hex_file_id());
  extract->add_option("-o,--output", output, "Write to this file instead of standard output")
      ->type_name("OUT");

  auto* get = app.add_subcommand(
      "get", "Fetch one resource of a published tree of any manifest schema, the way a client "
             "does, and write its verified bytes to standard output or to OUT");
  get->add_option("TREE_OR_URL", dir, "Output directory, or the URL the tree is served from")
      ->required();
  get->add_option("NAMESPACE", label, "Namespace label, e.g. eor/portal")->required();
  get->add_option("ID", id_text, "File id in hexadecimal, e.g. 0x01000A2B")
      ->required()
      ->check(hex_file_id());
  get->add_option("-o,--output", output, "Write to this file instead of standard output")
      ->type_name("OUT");

  // The default of 2 is shown in --help by capture_default_str; PositiveNumber refuses 0.
  uint32_t keep = 2;
  bool yes = false;
  auto* prune = app.add_subcommand(
      "prune", "Schema 3 output directory: list the packs, boot packs and catalogs that no kept "
               "release names, and remove them with --yes");
  prune->add_option("DIR", dir, "Output directory")->required();
  prune->add_option("--keep", keep, "Releases to keep, the current one included")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  prune->add_flag("--yes", yes, "Remove what is listed");

  // When the options are absent these stay empty, meaning a full check and a fresh random seed.
  std::optional<size_t> sample;
  std::optional<uint64_t> seed;
  auto* check = app.add_subcommand(
      "check", "Check a published tree of either manifest schema against its manifest.json, "
               "in an output directory or served from an http:// or https:// URL; prints one "
               "line per problem and exits 1 when there is any");
  check->add_option("DIR_OR_URL", dir, "Output directory, or the URL the tree is served from")
      ->required();
  check->add_option("--sample", sample, "Check only N shards and N convention paths, chosen at random")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  check->add_option("--seed", seed, "Seed of the random choice of --sample, to repeat a check")
      ->type_name("SEED");
  mosaicor::HttpLimits http;
  // The defaults of HttpLimits and kCatalogDefaultMaxBytes are what --help shows for these
  // options.
  uint64_t max_catalog_bytes = mosaicor::kCatalogDefaultMaxBytes;
  check->add_option("--timeout", http.total_seconds,
                    "Over HTTP, fail a transfer that takes longer than this")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  check->add_option("--min-speed", http.min_bytes_per_second,
                    "Over HTTP, fail a transfer slower than this for 30 seconds")
      ->type_name("BYTES_PER_SECOND")
      ->capture_default_str();
  // When --deadline is absent this stays empty, and run_check then picks the default that grows
  // with the tree's size.
  std::optional<long> deadline_seconds;
  check->add_option("--deadline", deadline_seconds,
                    "Fail the check when it has not finished after this long (default: 2 minutes "
                    "and 3 minutes per GiB of files the manifest lists)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  bool check_json = false;
  check->add_flag("--json", check_json,
                  "Print one JSON document on standard output instead of the lines");
  check->add_option("--max-catalog-bytes", max_catalog_bytes,
                    "Refuse a namespace catalog larger than this")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  // The trust options of check and get.
  std::optional<std::string> root_key_text;
  mosaicor::TrustSettings trust;
  // Both subcommands bind the same variables; only one of them is parsed.
  for (CLI::App* command : {check, get}) {
    command->add_option("--root-key", root_key_text,
                        "Refuse a schema 3 manifest that is not signed by the release keys of a "
                        "root chain leading from this root public key (base64)")
        ->type_name("PUB");
    command->add_option("--state", trust.state_file,
                        "Refuse an older root or release than this file records as seen, and "
                        "record the versions verified in it")
        ->type_name("FILE");
    command->add_option("--channel", trust.channel,
                        "Read the channel's manifest, channels/NAME/manifest.json (default: "
                        "manifest.json)")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string& value) { return mosaicor::channel_problem(value); }, "", ""));
  }

  // app.exit prints the help, the version or the error message. It returns 0 for -h and -V, and
  // any other parse failure is reported as status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }
  mosaicor::set_verbosity(quiet, verbose);

  // The offline subcommands return before --root-key is decoded, so trust options never change
  // their outcome.
  if (*catalog) return mosaicor::run_catalog_list(file);
  if (*list) return mosaicor::run_qma_list(file);
  // The ID is dereferenced unchecked because the validator has already refused one that does not
  // parse.
  if (*extract) return mosaicor::run_qma_extract(file, label, *mosaicor::parse_hex_u32(id_text), output);
  if (*prune) return mosaicor::run_prune_local(dir, keep, yes);
  // A malformed key exits with 2, the usage-error status, not with the 1 that a failed command
  // returns.
  if (root_key_text) {
    auto key = mosaicor::PublicKey::from_text(*root_key_text);
    if (!key) {
      fmt::print(stderr, "Error: --root-key: {}\n", key.error());
      return 2;
    }
    trust.root_key = *key;
  } else if (!trust.state_file.empty()) {
    fmt::print(stderr, "Error: --state needs --root-key: only verified versions are recorded\n");
    return 2;
  }
  if (*get) return mosaicor::run_get(dir, label, *mosaicor::parse_hex_u32(id_text), output, trust);
  // The top-level subcommand is required, and qma requires list or extract, so any case left at
  // this point is check.
  std::optional<std::chrono::seconds> deadline;
  if (deadline_seconds) deadline = std::chrono::seconds(*deadline_seconds);
  return mosaicor::run_check(dir, sample, seed, http, max_catalog_bytes, check_json, trust,
                             deadline);
}
