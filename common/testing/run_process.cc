/*
 * Starts child programs for tests through the programs' own child runner. A child either runs to
 * completion with both outputs captured, or runs in the background with its outputs sent to files.
 * Both paths build the command the same way and report the status in the same form.
 */
#include "common/testing/run_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/file_io.h"
#include "common/process.h"
#include "common/testing/file_contents.h"

namespace mosaicor {
namespace {

// argv[0] is the path itself, followed by the arguments; environment, working directory and limits
// are copied from the options.
ChildSpec command_of(const std::string& path, const std::vector<std::string>& args,
                  const RunOptions& options) {
  ChildSpec command{.env = options.env,
                 .cwd = options.cwd,
                 .address_space_bytes = options.address_space_bytes,
                 .cpu_seconds = options.cpu_seconds};
  command.argv.push_back(path);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // A bake a test runs keeps no state in the user's cache unless the test
  // names a cache of its own.
  const bool names_cache =
      std::getenv("MOSAICOR_CACHE_DIR") != nullptr ||
      std::any_of(command.env.begin(), command.env.end(),
                  [](const auto& entry) { return entry.first == "MOSAICOR_CACHE_DIR"; });
  // An empty value is set instead. The variable counts as named whether the test's own environment
  // or the options carry it.
  if (!names_cache) command.env.emplace_back("MOSAICOR_CACHE_DIR", "");
  return command;
}

// The status as ProcessResult states it.
int status_of(const ChildExit& exit) {
  if (exit.exec_failed) return 127;
  if (!exit.started()) return -1;
  // A signal is reported as its negated number, e.g. -9 for SIGKILL; a normal exit is reported as
  // its code.
  return exit.signaled ? -exit.code : exit.code;
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options) {
  ProcessResult result;
  const ChildExit exit =
      run_child(command_of(path, args, options),
                {.output = &result.out,
                 .on_error = [&result](std::string_view piece) { result.err.append(piece); }});
  if (!exit.started()) result.err += "run_process: " + exit.failure + "\n";
  result.status = status_of(exit);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const RunOptions& options) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  // The log files live in logs_, a TempDir constructed before this body runs and removed along
  // with the object.
  const int out_fd = ::open(logs_.file("out").c_str(), kFlags, 0644);
  const int err_fd = ::open(logs_.file("err").c_str(), kFlags, 0644);
  if (out_fd >= 0 && err_fd >= 0) {
    const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ChildExit failed;
    pid_ = spawn_child(command_of(path, args, options), null.get(), out_fd, err_fd, failed);
    if (pid_ < 0) {
      failure_ = "run_process: " + failed.failure + "\n";
      status_ = status_of(failed);
    }
  } else {
    failure_ = std::string("run_process: open output files: ") + std::strerror(errno) + "\n";
  }
  // The parent's copies are closed once the child has its own; the /dev/null descriptor closes at
  // the end of its block.
  for (int fd : {out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ <= 0) return;
  signal(SIGKILL);
  wait();
}

void BackgroundProcess::signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

bool BackgroundProcess::reap(int options) {
  // A pid of -1 means the child was already reaped or never started, so there is nothing to wait
  // for and it counts as ended.
  if (pid_ <= 0) return true;
  ChildExit exit;
  if (!wait_child(pid_, options, exit)) return false;
  if (exit.started()) {
    status_ = status_of(exit);
  } else {
    failure_ += "run_process: " + exit.failure + "\n";
  }
  // Clearing the pid turns every later reap, running, signal and destructor call on this process
  // into a no-op.
  pid_ = -1;
  return true;
}

bool BackgroundProcess::running() { return !reap(WNOHANG); }

ProcessResult BackgroundProcess::wait() {
  reap(0);
  // The start or reap failure text comes before the child's own standard error.
  return ProcessResult{status_, read_file(logs_.file("out")),
                       failure_ + read_file(logs_.file("err"))};
}

bool BackgroundProcess::wait_for_output(std::string_view text) {
  for (;;) {
    // Whether it ended is asked before reading, so output written just
    // before the end is still seen.
    const bool ended = !running();
    if (read_file(logs_.file("out")).find(text) != std::string::npos) return true;
    if (ended) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mosaicor
