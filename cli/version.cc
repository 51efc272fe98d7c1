/*
 * Returns the build's MOSAICOR_VERSION macro and formats it after the program name for --version.
 */
#include "cli/version.h"

#include <fmt/format.h>

namespace mosaicor {

std::string_view project_version() { return MOSAICOR_VERSION; }

std::string version_text(std::string_view program) {
  return fmt::format("{} {}", program, project_version());
}

}  // namespace mosaicor
