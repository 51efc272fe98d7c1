/*
 * Sets up one logger on standard error and stores the -q/-v choice in two file-level flags that
 * quiet_output and verbose_output read back. init_logger must run before set_verbosity, because
 * init_logger resets the global level to errors or to the MOSAICOR_LOG filter.
 */
#include "cli/logging.h"

#include <cstdlib>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace mosaicor {
namespace {

bool quiet_level = false;
int verbose_level = 0;

}  // namespace

void init_logger() {
  auto logger = spdlog::stderr_color_st("mosaicor");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::err);
  if (const char* filter = std::getenv("MOSAICOR_LOG")) spdlog::cfg::helpers::load_levels(filter);
}

void set_verbosity(bool quiet, int verbose) {
  quiet_level = quiet;
  // verbose_level is zeroed under -q, so verbose_output stays false even when -v flags are also
  // given.
  verbose_level = quiet ? 0 : verbose;
  // With neither flag given, the level is left as init_logger set it: errors only, or the
  // MOSAICOR_LOG filter.
  if (quiet) {
    spdlog::set_level(spdlog::level::off);
  } else if (verbose >= 2) {
    spdlog::set_level(spdlog::level::debug);
  } else if (verbose == 1) {
    spdlog::set_level(spdlog::level::info);
  }
}

bool quiet_output() { return quiet_level; }
bool verbose_output() { return verbose_level > 0; }

}  // namespace mosaicor
