/*
 * Parses the command line, turns it into options and runs the tool. Outcomes map to exit codes: 2
 * for bad options, 1 for a failed run.
 */
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "tools/src/driver.h"
#include "tools/src/logging.h"
#include "tools/src/options.h"

int main(int argc, char** argv) {
  mosaicor::init_logger();
  auto parsed = mosaicor::parse_args(argc, argv);
  // An int in the parse result is an exit status to return at once.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  auto request = mosaicor::options_from_args(std::move(std::get<mosaicor::Args>(parsed)));
  if (!request) {
    fmt::print(stderr, "error: {}\n", request.error());
    return 2;
  }
  auto status = mosaicor::run(request->options, request->verify_boot_reachability);
  if (!status) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", status.error().render());
    return 1;
  }
  return *status;
}
