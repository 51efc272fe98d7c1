#ifndef MOSAICOR_TOOLS_TESTS_SUPPORT_RUN_PROCESS_H_
#define MOSAICOR_TOOLS_TESTS_SUPPORT_RUN_PROCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mosaicor {

struct ProcessResult {
  // The exit status, or minus the signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Set in the child on top of the current environment (replacing a variable
  // of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; empty keeps the current one.
  std::string cwd;
  // Limits set in the child before exec (RLIMIT_AS and RLIMIT_CPU), so a
  // runaway allocation fails inside the child, and a runaway loop ends it,
  // instead of taking the machine or the test run with it.
  std::optional<uint64_t> address_space_bytes;
  std::optional<uint64_t> cpu_seconds;
};

// Runs `path` with `args` (argv[1..]; argv[0] is `path`), standard input
// from /dev/null, and waits for it. Both output streams are drained together,
// so a child that writes a lot to either never blocks on a full pipe.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options = {});

#if defined(MOSAICOR_BIN) && defined(MOSAICOR_INSPECT_BIN)
// Runs the built mosaicor executable. After every run that baked (status 0,
// or 3 from the boot pack gate) the output directory is checked with
// `mosaicor-inspect check`, so every end-to-end test also shows that what it
// produced is consistent.
ProcessResult run_mosaicor(const std::vector<std::string>& args, const RunOptions& options = {});
#endif


}  // namespace mosaicor

#endif  // MOSAICOR_TOOLS_TESTS_SUPPORT_RUN_PROCESS_H_
