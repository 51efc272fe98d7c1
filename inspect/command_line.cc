/*
 * Builds mosaicor-inspect's subcommands on a CLI11 app, binds each option to a field of one
 * InspectCommandLine, and after parsing runs whichever subcommand was given. Each setup function
 * stores its subcommand's CLI::App pointer in the struct. setup_trust_options reads line.check and
 * line.get, so it must run after setup_check and setup_get. run_command dereferences the catalog,
 * qma, prune and get pointers, so every setup function must have run before it. It handles the
 * subcommands that need no network first, then reads the trust options, and sends anything left to
 * run_check.
 */
#include "inspect/command_line.h"

#include <chrono>

#include <fmt/format.h>

#include "cli/number_parse.h"
#include "inspect/commands.h"
#include "publish/local_prune.h"
#include "signing/signed_manifest.h"

namespace mosaicor {
namespace {

// Refuses an ID that parse_hex_u32 cannot read, returning that function's own message; the empty
// string returned on success is CLI11's sign that the value is accepted. Because of this check,
// run_command can dereference parse_hex_u32's result without testing it.
CLI::Validator hex_file_id() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_hex_u32(value);
        return parsed ? std::string() : parsed.error();
      },
      "", "");
}

// The NAMESPACE, ID and -o of qma extract and get.
void add_resource(CLI::App* command, InspectCommandLine& line) {
  // CLI11 takes positionals in the order they are added, so the caller's FILE or TREE_OR_URL comes
  // first, then NAMESPACE, then ID.
  command->add_option("NAMESPACE", line.label, "Namespace label, e.g. eor/portal")->required();
  command->add_option("ID", line.id_text, "File id in hexadecimal, e.g. 0x01000A2B")
      ->required()
      ->check(hex_file_id());
  // Left unset, line.output stays empty and the resource goes to standard output.
  command->add_option("-o,--output", line.output, "Write to this file instead of standard output")
      ->type_name("OUT");
}

}  // namespace

void setup_catalog(CLI::App& app, InspectCommandLine& line) {
  // Kept in line.catalog so that run_command can test whether this subcommand was the one given.
  line.catalog = app.add_subcommand(
      "catalog", "List a namespace catalog (manifest/<namespace>.bin): one line per entry with "
                 "file id, the 32 hex digits of its digest, and size in bytes");
  line.catalog->add_option("FILE", line.file, "Catalog file")->required();
}

void setup_qma(CLI::App& app, InspectCommandLine& line) {
  CLI::App* qma = app.add_subcommand("qma", "Look inside a QMA archive such as boot.qma");
  // A bare qma does nothing on its own, so exactly one of list or extract must follow it.
  qma->require_subcommand(1);
  line.qma_list = qma->add_subcommand(
      "list", "List every index entry: shard key, type id, size, stored size and flags");
  line.qma_list->add_option("FILE", line.file, "QMA archive")->required();
  line.qma_extract = qma->add_subcommand(
      "extract", "Write one resource's bytes, decompressed, to standard output or to OUT");
  // line.file is shared with list and catalog; only one subcommand is parsed, so it holds that
  // one's value.
  line.qma_extract->add_option("FILE", line.file, "QMA archive")->required();
  add_resource(line.qma_extract, line);
}

void setup_get(CLI::App& app, InspectCommandLine& line) {
  line.get = app.add_subcommand(
      "get", "Fetch one resource of a published tree of any manifest schema, the way a client "
             "does, and write its verified bytes to standard output or to OUT");
  // line.dir is shared with prune and check in the same way.
  line.get->add_option("TREE_OR_URL", line.dir, "Output directory, or the URL the tree is served from")
      ->required();
  add_resource(line.get, line);
}

void setup_prune(CLI::App& app, InspectCommandLine& line) {
  // An alias of the local prune that lives beside the publisher's: kept so
  // that scripts calling it keep working.
  line.prune = app.add_subcommand(
      "prune", "Schema 3 output directory: list the packs, boot packs and catalogs that no kept "
               "release names, and remove them with --yes");
  line.prune->add_option("DIR", line.dir, "Output directory")->required();
  // The default of 2 comes from the struct's initializer and is shown in --help through
  // capture_default_str; PositiveNumber refuses 0.
  line.prune->add_option("--keep", line.keep, "Releases to keep, the current one included")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  line.prune->add_flag("--yes", line.yes, "Remove what is listed");
}

void setup_check(CLI::App& app, InspectCommandLine& line) {
  // The chained assignment stores the pointer for setup_trust_options and run_command and keeps a
  // short local name for the options below.
  CLI::App* check = line.check = app.add_subcommand(
      "check", "Check a published tree of any manifest schema (1, 2 or 3) against its "
               "manifest.json, in an output directory or served from an http:// or https:// "
               "URL; prints one line per problem and exits 1 when there is any");
  check->add_option("DIR_OR_URL", line.dir, "Output directory, or the URL the tree is served from")
      ->required();
  // When --sample is absent the optional stays empty, which run_check takes as a full check.
  check->add_option("--sample", line.sample,
                    "Check only N shards and N convention paths, chosen at random")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  check->add_option("--seed", line.seed, "Seed of the random choice of --sample, to repeat a check")
      ->type_name("SEED");
  // The default shown in --help is whatever HttpLimits starts with.
  check->add_option("--timeout", line.http.total_seconds,
                    "Over HTTP, fail a transfer that takes longer than this")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  check->add_option("--min-speed", line.http.min_bytes_per_second,
                    "Over HTTP, fail a transfer slower than this for 30 seconds")
      ->type_name("BYTES_PER_SECOND")
      ->capture_default_str();
  // When --deadline is absent, run_command passes no deadline and run_check works out the
  // size-based default itself.
  check->add_option("--deadline", line.deadline_seconds,
                    "Fail the check when it has not finished after this long (default: 2 minutes "
                    "and 3 minutes per GiB of files the manifest lists)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  check->add_flag("--json", line.check_json,
                  "Print one JSON document on standard output instead of the lines");
  check->add_option("--max-catalog-bytes", line.max_catalog_bytes,
                    "Refuse a namespace catalog larger than this")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
}

void setup_trust_options(InspectCommandLine& line) {
  // Both subcommands bind the same fields of line; only one of them is parsed, so the values
  // cannot mix.
  for (CLI::App* command : {line.check, line.get}) {
    command->add_option("--root-key", line.root_key_text,
                        "Refuse a schema 3 manifest that is not signed by the release keys of a "
                        "root chain leading from this root public key (base64)")
        ->type_name("PUB");
    command->add_option("--state", line.trust.state_file,
                        "Refuse an older root or release than this file records as seen, and "
                        "record the versions verified in it")
        ->type_name("FILE");
    command->add_option("--channel", line.trust.channel,
                        "Read the channel's manifest, channels/NAME/manifest.json (default: "
                        "manifest.json)")
        ->type_name("NAME")
        ->check(CLI::Validator([](std::string& value) { return channel_problem(value); }, "", ""));
  }
}

int run_command(InspectCommandLine& line) {
  // The offline subcommands return before the trust options are read, so a bad --root-key never
  // affects them.
  if (*line.catalog) return run_catalog_list(line.file);
  if (*line.qma_list) return run_qma_list(line.file);
  if (*line.qma_extract) {
    // Dereferenced unchecked because hex_file_id has already refused any ID that does not parse.
    return run_qma_extract(line.file, line.label, *parse_hex_u32(line.id_text), line.output);
  }
  if (*line.prune) return run_prune_local(line.dir, line.keep, line.yes);
  // The key is decoded only now; a malformed one exits with 2, like a usage error, not with 1 like
  // a failed check.
  if (line.root_key_text) {
    auto key = PublicKey::from_text(*line.root_key_text);
    if (!key) {
      fmt::print(stderr, "Error: --root-key: {}\n", key.error());
      return 2;
    }
    line.trust.root_key = *key;
  } else if (!line.trust.state_file.empty()) {
    fmt::print(stderr, "Error: --state needs --root-key: only verified versions are recorded\n");
    return 2;
  }
  if (*line.get) {
    return run_get(line.dir, line.label, *parse_hex_u32(line.id_text), line.output, line.trust);
  }
  // Any case not tested above is check; the optional stays empty without --deadline.
  std::optional<std::chrono::seconds> deadline;
  if (line.deadline_seconds) deadline = std::chrono::seconds(*line.deadline_seconds);
  return run_check(line.dir, line.sample, line.seed, line.http, line.max_catalog_bytes,
                   line.check_json, line.trust, deadline);
}

}  // namespace mosaicor
