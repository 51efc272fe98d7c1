#ifndef MOSAICOR_COMMON_TESTING_RUN_PROCESS_H_
#define MOSAICOR_COMMON_TESTING_RUN_PROCESS_H_

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(MOSAICOR_BIN) && defined(MOSAICOR_INSPECT_BIN)
#include <gtest/gtest.h>
#endif

#include "common/testing/temp_dir.h"
#include "common/testing/tree_snapshot.h"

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
// so a child that writes a lot to either never blocks on a full pipe. A
// program that cannot be executed gives 127, as a shell reports it; when
// the child cannot be started or followed otherwise, the status stays -1.
// `err` says why. The runner is the programs' own (common/process.h).
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options = {});

// A child that runs while the test goes on, started as run_process starts
// one. Its standard output and error go to files of its own, so it never
// blocks on a full pipe. It is stopped by its pid: the destructor kills
// (SIGKILL) and reaps it if it still runs.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                    const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // -1 once it has been reaped, or when it could not be started.
  pid_t pid() const { return pid_; }
  void signal(int signal_number);
  // False once it has ended (and has been reaped).
  bool running();
  // Waits for it to end; the status as run_process gives it, and what it
  // wrote.
  ProcessResult wait();
  // Waits until its standard output holds `text`; false when it ended
  // without writing it.
  bool wait_for_output(std::string_view text);

 private:
  // Reaps the child if it has ended (or, with options 0, once it ends);
  // false while it still runs.
  bool reap(int options);

  TempDir logs_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string failure_;
};

#if defined(MOSAICOR_BIN) && defined(MOSAICOR_INSPECT_BIN)
// Runs the built mosaicor executable. After every run, failed or not, the
// output directory holds nothing the format does not list beyond what stood
// there before the run (what a test planted in the bake's way); after every
// run that baked (status 0, or 3 from the boot pack gate) it is also checked
// with `mosaicor-inspect check`, so every end-to-end test also shows that
// what it produced is consistent.
inline ProcessResult run_mosaicor(const std::vector<std::string>& args,
                                  const RunOptions& options = {}) {
  std::string output;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--output") output = args[i + 1];
  }
  const std::vector<std::string> planted = paths_beyond_format(output);
  ProcessResult result = run_process(MOSAICOR_BIN, args, options);
  std::vector<std::string> left;
  for (const std::string& path : paths_beyond_format(output)) {
    if (std::find(planted.begin(), planted.end(), path) == planted.end()) left.push_back(path);
  }
  EXPECT_EQ(left, std::vector<std::string>{})
      << "left in " << output << " by mosaicor (status " << result.status << ")";
  if (result.status != 0 && result.status != 3) return result;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--output") continue;
    const ProcessResult check = run_process(MOSAICOR_INSPECT_BIN, {"check", args[i + 1]});
    EXPECT_EQ(check.status, 0) << "mosaicor-inspect check " << args[i + 1] << ":\n"
                               << check.out << check.err;
  }
  return result;
}
#endif

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_TESTING_RUN_PROCESS_H_
