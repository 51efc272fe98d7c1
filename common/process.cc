/*
 * Starts child processes with fork and execvpe and follows them until they exit. spawn_child
 * builds argv and the environment before fork and learns through a close-on-exec pipe whether exec
 * worked; wait_child reaps a child into ChildExit. run_child wires the child's standard streams to
 * pipes or /dev/null, feeds input and gathers output in a poll loop, then reaps the child.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/file_io.h"

extern char** environ;

namespace mosaicor {
namespace {

std::string system_failure(std::string_view what, int error) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

// The parent's environment with `extra` laid over it, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  // A variable named in `extra` is left out of the inherited list and appended with its new value,
  // so the child sees it once, at the end.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

// The pointers point into `texts`, which must outlive exec without being resized; the trailing
// null ends the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

bool set_limit(int resource, std::optional<uint64_t> value) {
  if (!value) return true;
  // Soft and hard limits are set equal, so the child cannot raise the limit again.
  const rlimit limit{static_cast<rlim_t>(*value), static_cast<rlim_t>(*value)};
  return ::setrlimit(resource, &limit) == 0;
}

// Tells the parent through `report`, as an errno value, why the child could
// not start.
[[noreturn]] void fail_child(int report, int error) {
  // The parent reads exactly sizeof(int) bytes and takes a full read as a failed start.
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const ChildSpec& command, char* const* argv, char* const* envp, int in,
                             int out, int err, int report, pid_t parent) {
  if (command.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers a parent that dies after prctl; an earlier death shows as
    // getppid differing from the pid taken before fork.
    if (::getppid() != parent) ::_exit(127);
  }
  // Ignored signals and the blocked mask survive exec, so both are reset to the defaults for the
  // new program.
  for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM}) ::signal(signal_number, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // dup2 clears close-on-exec on the copies at 0, 1 and 2, so they survive exec while the pipe
  // originals close.
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail_child(report, errno);
  if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) fail_child(report, errno);
  if (!set_limit(RLIMIT_AS, command.address_space_bytes) ||
      !set_limit(RLIMIT_CPU, command.cpu_seconds)) {
    fail_child(report, errno);
  }
  ::execvpe(argv[0], argv, envp);
  fail_child(report, errno);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = UniqueFd(fds[0]);
  pipe.write = UniqueFd(fds[1]);
  return true;
}

}  // namespace

pid_t spawn_child(const ChildSpec& command, int in_fd, int out_fd, int err_fd, ChildExit& exit) {
  std::string& failure = exit.failure;
  const std::string program = command.argv.empty() ? std::string() : command.argv.front();
  if (program.empty()) {
    failure = "cannot run a child: no program named";
    return -1;
  }
  // Everything the child needs is built before fork.
  std::vector<std::string> argv_texts = command.argv;
  std::vector<std::string> env_texts = child_environment(command.env);
  const std::vector<char*> argv = pointers(argv_texts);
  const std::vector<char*> envp = pointers(env_texts);
  Pipe report;
  if (!make_pipe(report)) {
    failure = system_failure(fmt::format("cannot run {}", program), errno);
    return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = system_failure(fmt::format("cannot run {}", program), errno);
    return -1;
  }
  if (pid == 0) {
    exec_child(command, argv.data(), envp.data(), in_fd, out_fd, err_fd, report.write.get(), parent);
  }
  // The parent's write end must close, or the read below would never see end of file after a
  // successful exec.
  report.write.reset();
  // The report pipe closes on a successful exec; otherwise it carries errno.
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  // A full errno value means the start failed; the child is reaped before returning, and
  // exec_failed tells this apart from a program that ran and failed.
  if (n == sizeof exec_error) {
    ChildExit ignored;
    wait_child(pid, 0, ignored);
    failure = system_failure(fmt::format("cannot run {}", program), exec_error);
    exit.exec_failed = true;
    return -1;
  }
  return pid;
}

bool wait_child(pid_t pid, int options, ChildExit& exit) {
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, options)) < 0 && errno == EINTR) {
  }
  // With WNOHANG, 0 means the child still runs; false is returned and `exit` is left as it was.
  if (reaped == 0) return false;
  if (reaped < 0) {
    exit.failure = system_failure("waitpid", errno);
    return true;
  }
  exit.signaled = WIFSIGNALED(status);
  exit.code = exit.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

ChildExit run_child(const ChildSpec& command, const ChildIo& io) {
  ChildExit exit;
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) {
    exit.failure = system_failure("pipe", errno);
    return exit;
  }
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int child_in = io.input.empty() ? null.get() : in.read.get();
  const int child_out = io.output != nullptr ? out.write.get() : null.get();
  const int child_err = io.on_error ? err.write.get() : null.get();
  const pid_t pid = spawn_child(command, child_in, child_out, child_err, exit);
  if (pid < 0) return exit;
  if (io.running_pid != nullptr) *io.running_pid = pid;
  // The child's ends and the parent ends nobody uses are closed, so each remaining pipe reaches
  // end of file when the child closes its side.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (io.input.empty()) in.write.reset();
  if (io.output == nullptr) out.read.reset();
  if (!io.on_error) err.read.reset();
  // Nonblocking input lets a write take what fits in the pipe instead of stalling the loop, which
  // must keep draining output meanwhile; if the flag cannot be set, input is given up.
  if (in.write.valid() && ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0) in.write.reset();

  size_t input_sent = 0;
  char buffer[65536];
  while (out.read.valid() || err.read.valid() || in.write.valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{.fd = fd.get(), .events = events, .revents = 0};
    };
    watch(in.write, POLLOUT);
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be followed: the child is stopped rather than
      // left blocked on a pipe nobody reads.
      exit.failure = system_failure("poll", errno);
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (in.write.valid() && fds[i].fd == in.write.get()) {
        const ssize_t n =
            ::write(fds[i].fd, io.input.data() + input_sent, io.input.size() - input_sent);
        if (n > 0) input_sent += static_cast<size_t>(n);
        // Closing the write end after the last byte gives the child end of file on its input; a
        // write error other than EAGAIN or EINTR also ends input.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_sent == io.input.size()) {
          in.write.reset();
        }
        continue;
      }
      const bool is_out = out.read.valid() && fds[i].fd == out.read.get();
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file, or a read error other than EINTR or EAGAIN, drops that stream from the loop.
      if (n <= 0) {
        (is_out ? out.read : err.read).reset();
        continue;
      }
      const std::string_view piece(buffer, static_cast<size_t>(n));
      if (!is_out) {
        // `piece` points into a buffer that the next read overwrites, so on_error must copy
        // whatever it keeps.
        io.on_error(piece);
      } else if (io.output->size() + piece.size() > io.max_output) {
        // Kept no further: the child is stopped before it fills memory.
        exit.output_overflowed = true;
        ::kill(pid, SIGKILL);
        out.read.reset();
      } else {
        io.output->append(piece);
      }
    }
  }
  // The earlier failure text is saved because wait_child may set its own, and a waitpid failure
  // then takes its place.
  const std::string failure = exit.failure;
  wait_child(pid, 0, exit);
  if (exit.failure.empty()) exit.failure = failure;
  if (io.running_pid != nullptr) *io.running_pid = 0;
  return exit;
}

}  // namespace mosaicor
