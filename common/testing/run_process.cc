#include "common/testing/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/testing/file_contents.h"

extern char** environ;

namespace mosaicor {
namespace {

// "run_process: {what}: {system error}" for the current errno, with a line
// end; it goes into the result's `err`, so the failing test shows it.
std::string system_failure(const char* what) {
  return std::string("run_process: ") + what + ": " + std::strerror(errno) + "\n";
}

// The parent's environment with `extra` laid over it, as "NAME=value" texts.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  // A bake a test runs keeps no state in the user's cache unless the test
  // names a cache of its own.
  constexpr std::string_view kCacheVariable = "MOSAICOR_CACHE_DIR=";
  if (std::none_of(env.begin(), env.end(),
                   [&](const std::string& entry) { return entry.starts_with(kCacheVariable); })) {
    env.emplace_back(kCacheVariable);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads whatever `fd` has into `sink`; false once the writer has closed it
// or reading failed (noted in `failure`).
bool drain(int fd, std::string& sink, std::string& failure) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    failure += system_failure("read from child");
    return false;
  }
}

// Sets both the soft and the hard limit; async-signal-safe, for the child.
bool set_limit(int resource, std::optional<uint64_t> value) {
  if (!value) return true;
  const rlimit limit{static_cast<rlim_t>(*value), static_cast<rlim_t>(*value)};
  return ::setrlimit(resource, &limit) == 0;
}

// Starts `path` with `args` as run_process describes, its standard output
// and error on `out_fd` and `err_fd`; the child's pid, or -1 (errno says why).
pid_t spawn_child(const std::string& path, const std::vector<std::string>& args,
                  const RunOptions& options, int out_fd, int err_fd) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> argv_texts{path};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  if (!set_limit(RLIMIT_AS, options.address_space_bytes) ||
      !set_limit(RLIMIT_CPU, options.cpu_seconds)) {
    ::_exit(126);
  }
  ::execve(path.c_str(), argv.data(), envp.data());
  static constexpr char kExecFailed[] = "run_process: exec failed\n";
  (void)!::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1);
  ::_exit(127);
}

// The status of a waitpid result as ProcessResult states it.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return -1;
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const RunOptions& options) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = system_failure("pipe");
    return result;
  }
  const pid_t pid = spawn_child(path, args, options, out_pipe[1], err_pipe[1]);
  if (pid < 0) {
    result.err = system_failure("fork");
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return result;
  }

  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::string failure;
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure += system_failure("poll");
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP without POLLIN still needs a read to see the end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(fds[i].fd, *sinks[i], failure)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) {
      result.err += failure + system_failure("waitpid");
      return result;
    }
  }
  // A child whose output could not all be read gets no status: whatever it
  // printed is incomplete.
  result.err += failure;
  if (!failure.empty()) return result;
  result.status = status_of(wait_status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& path, const std::vector<std::string>& args,
                                     const RunOptions& options) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out_fd = ::open(logs_.file("out").c_str(), kFlags, 0644);
  const int err_fd = ::open(logs_.file("err").c_str(), kFlags, 0644);
  if (out_fd >= 0 && err_fd >= 0) {
    pid_ = spawn_child(path, args, options, out_fd, err_fd);
    if (pid_ < 0) failure_ = system_failure("fork");
  } else {
    failure_ = system_failure("open output files");
  }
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
  if (pid_ <= 0) return true;
  int wait_status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &wait_status, options)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) return false;
  if (reaped < 0) {
    failure_ += system_failure("waitpid");
  } else {
    status_ = status_of(wait_status);
  }
  pid_ = -1;
  return true;
}

bool BackgroundProcess::running() { return !reap(WNOHANG); }

ProcessResult BackgroundProcess::wait() {
  reap(0);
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
