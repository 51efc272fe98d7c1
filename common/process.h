#ifndef MOSAICOR_COMMON_PROCESS_H_
#define MOSAICOR_COMMON_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mosaicor {

// How a child process is started: an argument vector (argv[0] is looked up
// on PATH when it holds no '/'); nothing passes through a shell.
struct ChildSpec {
  std::vector<std::string> argv;
  // Set in the child on top of the current environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; empty keeps the current one.
  std::string cwd;
  // Limits set in the child before exec (RLIMIT_AS, RLIMIT_CPU).
  std::optional<uint64_t> address_space_bytes;
  std::optional<uint64_t> cpu_seconds;
  // The child gets SIGTERM when this process dies, so it never outlives it.
  bool die_with_parent = false;
};

// How a child ended.
struct ChildExit {
  // The exit status when it exited; the signal number when one ended it.
  int code = -1;
  bool signaled = false;
  // Why the child could not be started or followed; empty when it ran.
  std::string failure;
  // The program could not be executed (missing, not executable): what a
  // shell reports as status 127.
  bool exec_failed = false;
  // Standard output beyond `ChildIo::max_output` was cut off and the child
  // was killed.
  bool output_overflowed = false;

  bool started() const { return failure.empty(); }
  bool succeeded() const { return started() && !signaled && code == 0 && !output_overflowed; }
};

// What a child runs with: its standard input, and where its output goes.
struct ChildIo {
  // Written to standard input; empty gives it /dev/null.
  std::string input;
  // Standard output is kept here when not null, otherwise discarded.
  std::string* output = nullptr;
  // The most bytes of standard output kept; more kills the child.
  uint64_t max_output = UINT64_MAX;
  // Told of each piece of standard error as it arrives; discarded when empty.
  std::function<void(std::string_view)> on_error;
  // Holds the child's pid while it runs (for passing on signals), 0 after.
  std::atomic<pid_t>* running_pid = nullptr;
};

// Starts `command` with the three given descriptors as its standard streams
// and returns its pid; on failure -1, with `exit` saying why (an exec that
// fails is reported too: the program missing, say).
pid_t spawn_child(const ChildSpec& command, int in_fd, int out_fd, int err_fd, ChildExit& exit);

// Waits for `pid` to end, repeating on EINTR; `options` as waitpid takes
// them. False, with `exit` untouched, while it still runs (WNOHANG).
bool wait_child(pid_t pid, int options, ChildExit& exit);

// Runs `command` to its end, feeding and draining its streams together so a
// child that writes a lot to either never blocks on a full pipe.
ChildExit run_child(const ChildSpec& command, const ChildIo& io);

}  // namespace mosaicor

#endif  // MOSAICOR_COMMON_PROCESS_H_
