#ifndef MOSAICOR_CLI_LOGGING_H_
#define MOSAICOR_CLI_LOGGING_H_

namespace mosaicor {

// The logger writes to standard error; MOSAICOR_LOG holds its level filter
// ("warn", "info", ...); unset, only errors are shown.
void init_logger();

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_LOGGING_H_
