/*
 * Runs the tree check for the inspect command and prints its outcome as text or JSON. run_check
 * opens a transport for the location, fills CheckOptions and hands them to check_tree. An error
 * ends the run with exit code 1, after printing any problems found before it. Otherwise JSON
 * output prints check_json's document, and text output prints problems to stdout, warnings to
 * stderr, then, unless quiet, an optional -v detail block and a one-line summary whose fields
 * depend on the manifest schema. The exit code is 1 whenever problems are listed.
 */
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/human_size.h"
#include "cli/logging.h"
#include "common/quote.h"
#include "client/http_transport.h"
#include "client/transport.h"
#include "inspect/check_tree.h"
#include "inspect/commands.h"

namespace mosaicor {

namespace {

// The check as one JSON document: the summary's counts, and the problem and
// warning lines as the text output has them.
nlohmann::ordered_json check_json(const TreeCheck& check, const std::string& shown,
                                  std::optional<size_t> sample, uint64_t seed) {
  nlohmann::ordered_json doc;
  doc["location"] = shown;
  // Consistency here means no problems; warnings do not affect it.
  doc["consistent"] = check.problems.empty();
  doc["problems"] = check.problems;
  doc["warnings"] = check.warnings;
  doc["manifest_version"] = check.manifest_version;
  // Sample and seed are null when the whole tree was checked, since the seed then chose nothing.
  doc["sample"] = sample ? nlohmann::ordered_json(*sample) : nlohmann::ordered_json();
  doc["seed"] = sample ? nlohmann::ordered_json(seed) : nlohmann::ordered_json();
  doc["namespaces"] = check.namespaces;
  doc["resources"] = check.listed_resources;
  doc["shard_files"] = check.shard_files;
  doc["convention_paths"] = check.convention_paths;
  doc["packs"] = check.packs;
  // Only schema 3 numbers its releases.
  doc["release"] = check.manifest_version == 3 ? nlohmann::ordered_json(check.release)
                                               : nlohmann::ordered_json();
  doc["boot_pack_bytes"] = check.boot_pack_size;
  // An unsigned release leaves the "signed" member out entirely rather than null.
  if (check.signed_release) {
    doc["signed"] = {{"channel", check.signed_release->channel},
                     {"version", check.signed_release->version},
                     {"expires", check.signed_release->expires}};
  }
  return doc;
}

// -v: what the check covered, one count a line, ahead of the summary.
void print_check_detail(const TreeCheck& check, std::optional<size_t> sample, uint64_t seed) {
  fmt::print("manifest schema: {}\n", check.manifest_version);
  if (check.manifest_version == 3) fmt::print("release: {}\n", check.release);
  // Schema 1 prints no namespace count.
  if (check.manifest_version != 1) fmt::print("namespaces: {}\n", check.namespaces);
  fmt::print("resources listed: {}\n", check.listed_resources);
  if (check.manifest_version == 3) {
    fmt::print("packs: {}\npack entries verified: {}\n", check.packs, check.shard_files);
  } else {
    fmt::print("shard files verified: {}\n", check.shard_files);
  }
  // Only schema 2 counts convention paths in this block.
  if (check.manifest_version == 2) fmt::print("convention paths verified: {}\n", check.convention_paths);
  fmt::print("boot pack: {}\n", human_size(check.boot_pack_size));
  if (sample) fmt::print("sample: {} (seed {})\n", *sample, seed);
  if (check.signed_release) {
    fmt::print("signed: channel {}, version {}, expires {}\n", check.signed_release->channel,
               check.signed_release->version, check.signed_release->expires);
  }
}

}  // namespace

int run_check(const std::string& where, std::optional<size_t> sample, std::optional<uint64_t> seed,
              const HttpLimits& http, uint64_t max_catalog_bytes, bool json,
              const TrustSettings& trust, std::optional<std::chrono::seconds> deadline) {
  auto transport = open_transport(where, http);
  // A location that cannot be opened fails before any check starts.
  if (!transport) {
    fmt::print(stderr, "Error: {}\n", transport.error().message());
    return 1;
  }
  CheckOptions options;
  options.sample = sample;
  // Without a seed a random one is drawn, and it is printed beside the sample so the same choice
  // can be made again.
  options.seed = seed.value_or(std::random_device()());
  options.name_by_location = is_http_url(where);
  options.max_catalog_bytes = catalog_max_bytes(max_catalog_bytes);
  options.trust = trust;
  options.deadline = deadline;
  // check_tree sets the transport's deadline itself, so the deadline in options is all it needs.
  const TreeCheck check = check_tree(**transport, options);
  if (check.error) {
    for (const std::string& line : check.problems) fmt::print("{}\n", line);
    // Flushing keeps the problems on stdout ahead of the error on stderr when both reach one
    // terminal.
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", *check.error);
    return 1;
  }
  // A URL as the transport shows it, without credentials.
  const std::string shown = options.name_by_location ? (*transport)->locate("") : where;
  if (json) {
    fmt::print("{}\n", check_json(check, shown, sample, options.seed).dump(2));
    // JSON output puts warnings inside the document, ignores quiet mode and gives the same exit
    // code as text output.
    return check.problems.empty() ? 0 : 1;
  }
  for (const std::string& line : check.problems) fmt::print("{}\n", line);
  std::fflush(stdout);
  for (const std::string& line : check.warnings) fmt::print(stderr, "Warning: {}\n", line);
  // Warnings alone never fail the run; only problems do.
  if (!check.problems.empty()) {
    fmt::print(stderr, "mosaicor-inspect: {} problem(s) in {}\n", check.problems.size(),
               quoted_form(shown));
    return 1;
  }
  // Quiet mode prints nothing on success, but problems and warnings above are still printed.
  if (quiet_output()) return 0;
  if (verbose_output()) print_check_detail(check, sample, options.seed);
  const std::string sampled =
      sample ? fmt::format(" (a sample of {}, seed {})", *sample, options.seed) : std::string();
  // Each schema has its own summary: v1 has no namespaces, v3 counts packs and pack entries and
  // may name the signed release, and v2 counts convention paths.
  if (check.manifest_version == 1) {
    fmt::print("mosaicor-inspect: {} is consistent{}: manifest v1, {} resources, {} shard files, "
               "boot pack {}\n",
               quoted_form(shown), sampled, check.listed_resources, check.shard_files,
               human_size(check.boot_pack_size));
  } else if (check.manifest_version == 3) {
    const std::string signature =
        check.signed_release
            ? fmt::format(", signed: channel {} version {} until {}", check.signed_release->channel,
                          check.signed_release->version, check.signed_release->expires)
            : std::string();
    fmt::print("mosaicor-inspect: {} is consistent{}: manifest v3, release {}, {} namespaces, "
               "{} resources, {} packs, {} entries verified, boot pack {}{}\n",
               quoted_form(shown), sampled, check.release, check.namespaces,
               check.listed_resources, check.packs, check.shard_files,
               human_size(check.boot_pack_size), signature);
  } else {
    fmt::print("mosaicor-inspect: {} is consistent{}: manifest v2, {} namespaces, {} resources, "
               "{} shard files, {} convention paths, boot pack {}\n",
               quoted_form(shown), sampled, check.namespaces, check.listed_resources,
               check.shard_files, check.convention_paths, human_size(check.boot_pack_size));
  }
  return 0;
}

}  // namespace mosaicor
