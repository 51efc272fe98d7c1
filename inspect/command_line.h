#ifndef MOSAICOR_INSPECT_COMMAND_LINE_H_
#define MOSAICOR_INSPECT_COMMAND_LINE_H_

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "client/http_transport.h"
#include "client/read_limits.h"
#include "client/trusted_manifest.h"

namespace mosaicor {

// What mosaicor-inspect's command line fills in: the options of each
// subcommand, and the subcommands themselves once set up.
struct InspectCommandLine {
  // Shared by the subcommands that take them.
  std::string file, dir, label, id_text;
  std::optional<std::string> output;

  CLI::App* catalog = nullptr;
  CLI::App* qma_list = nullptr;
  CLI::App* qma_extract = nullptr;
  CLI::App* get = nullptr;

  uint32_t keep = 2;
  bool yes = false;
  CLI::App* prune = nullptr;

  std::optional<size_t> sample;
  std::optional<uint64_t> seed;
  HttpLimits http;
  uint64_t max_catalog_bytes = kCatalogDefaultMaxBytes;
  std::optional<long> deadline_seconds;
  bool check_json = false;
  CLI::App* check = nullptr;

  // The trust options of check and get.
  std::optional<std::string> root_key_text;
  TrustSettings trust;
};

// Each sets up its subcommand of `app`, in the order --help lists them.
void setup_catalog(CLI::App& app, InspectCommandLine& line);
void setup_qma(CLI::App& app, InspectCommandLine& line);
void setup_get(CLI::App& app, InspectCommandLine& line);
void setup_prune(CLI::App& app, InspectCommandLine& line);
void setup_check(CLI::App& app, InspectCommandLine& line);
// --root-key, --state and --channel of check and get.
void setup_trust_options(InspectCommandLine& line);

// Runs the subcommand given and returns the exit status.
int run_command(InspectCommandLine& line);

}  // namespace mosaicor

#endif  // MOSAICOR_INSPECT_COMMAND_LINE_H_
