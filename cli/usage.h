#ifndef MOSAICOR_CLI_USAGE_H_
#define MOSAICOR_CLI_USAGE_H_

#include <CLI/CLI.hpp>

namespace mosaicor {

// Makes the option parser's usage errors "Error: " lines like every other
// failure, followed by the pointer to --help. The bake keeps the parser's
// own text, which its callers match.
void prefix_usage_errors(CLI::App& app);

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_USAGE_H_
