#include "cli/logging.h"

#include <cstdlib>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace mosaicor {

void init_logger() {
  auto logger = spdlog::stderr_color_st("mosaicor");
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::err);
  if (const char* filter = std::getenv("MOSAICOR_LOG")) spdlog::cfg::helpers::load_levels(filter);
}

}  // namespace mosaicor
