/*
 * Replaces CLI11's failure message for `app`, so usage errors print as an "Error: " line followed
 * by the pointer to --help.
 */
#include "cli/usage.h"

#include <string>

namespace mosaicor {

void prefix_usage_errors(CLI::App& app) {
  app.failure_message([](const CLI::App*, const CLI::Error& error) {
    return "Error: " + std::string(error.what()) + "\nRun with --help for more information.\n";
  });
}

}  // namespace mosaicor
