#ifndef MOSAICOR_CLI_LOGGING_H_
#define MOSAICOR_CLI_LOGGING_H_

namespace mosaicor {

// The logger writes to standard error; MOSAICOR_LOG holds its level filter
// ("warn", "info", ...); unset, only errors are shown.
void init_logger();

// The level that -q and -v ask for, set over MOSAICOR_LOG: `verbose` counts
// the -v flags (1 "info", 2 or more "debug"); `quiet` turns logging off.
// Neither leaves MOSAICOR_LOG's choice alone.
// They set the output level too.
void set_verbosity(bool quiet, int verbose);

// What the programs print on standard output beside their results: with
// -q only problems and failures (no plan lines, no summaries); with -v
// detail too (a check's counts, a dry run's files).
bool quiet_output();
bool verbose_output();

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_LOGGING_H_
