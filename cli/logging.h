#ifndef MOSAICOR_CLI_LOGGING_H_
#define MOSAICOR_CLI_LOGGING_H_

namespace mosaicor {

// The logger writes to standard error; MOSAICOR_LOG holds its level filter
// ("warn", "info", ...); unset, only errors are shown.
void init_logger();

// The level that -q and -v ask for, set over MOSAICOR_LOG: `verbose` counts
// the -v flags (1 "info", 2 or more "debug"); `quiet` turns logging off.
// Neither leaves MOSAICOR_LOG's choice alone.
void set_verbosity(bool quiet, int verbose);

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_LOGGING_H_
