// mosaicor-inspect: looks inside what mosaicor publishes, the way a client
// or a CDN engineer would, without trusting it.
#include <iostream>

#include <CLI/CLI.hpp>

#include "cli/logging.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "inspect/command_line.h"

int main(int argc, char** argv) {
  using namespace mosaicor;
  init_logger();
  CLI::App app("Inspect and check the output of mosaicor: namespace catalogs, QMA archives and "
               "whole output directories",
               "mosaicor-inspect");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", version_text("mosaicor-inspect"), "Print version");
  prefix_usage_errors(app);
  app.require_subcommand(1);
  bool quiet = false;
  int verbose = 0;
  app.add_flag("-q,--quiet", quiet,
               "Print only problems and failures: no plan lines or summaries; log nothing but "
               "failures (over MOSAICOR_LOG)");
  app.add_flag("-v,--verbose", verbose,
               "Print detail (what check covered, what prune keeps) and log more: -v as "
               "MOSAICOR_LOG=info, -vv as MOSAICOR_LOG=debug");
  InspectCommandLine line;
  setup_catalog(app, line);
  setup_qma(app, line);
  setup_get(app, line);
  setup_prune(app, line);
  setup_check(app, line);
  setup_trust_options(line);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? 0 : 2;
  }
  set_verbosity(quiet, verbose);
  return run_command(line);
}
