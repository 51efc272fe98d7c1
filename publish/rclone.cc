#include "publish/rclone.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_io.h"

namespace mosaicor {

namespace {

std::atomic<pid_t> g_child{0};
std::atomic<bool> g_interrupted{false};

void pass_on(int signal) {
  g_interrupted = true;
  const pid_t child = g_child;
  if (child > 0) ::kill(child, signal);
}

// rclone's plain log lines start with "YYYY/MM/DD HH:MM:SS ".
std::string_view without_timestamp(std::string_view line) {
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') {
    line.remove_prefix(20);
  }
  return line;
}

// What rclone says on standard error: JSON log lines (with the transfer
// statistics among them) and, before logging is set up, plain lines.
class LogReader {
 public:
  explicit LogReader(const std::function<void(uint64_t)>& on_bytes) : on_bytes_(on_bytes) {}

  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      line(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
  }

  std::string finish() {
    if (!pending_.empty()) line(pending_);
    return error_.empty() ? plain_ : error_;
  }

 private:
  void line(std::string_view text) {
    if (text.empty()) return;
    if (text.front() != '{') {
      plain_ = std::string(without_timestamp(text));
      return;
    }
    const nlohmann::json entry = nlohmann::json::parse(text, nullptr, false);
    if (!entry.is_object()) {
      plain_ = std::string(text);
      return;
    }
    const auto stats = entry.find("stats");
    if (stats != entry.end() && stats->is_object()) {
      const auto bytes = stats->find("bytes");
      if (on_bytes_ && bytes != stats->end() && bytes->is_number_unsigned()) {
        on_bytes_(bytes->get<uint64_t>());
      }
      return;
    }
    const std::string level = entry.value("level", "");
    if (level != "error" && level != "critical" && level != "fatal") return;
    const std::string message = entry.value("msg", "");
    const std::string object = entry.value("object", "");
    error_ = object.empty() ? message : fmt::format("{}: {}", object, message);
  }

  const std::function<void(uint64_t)>& on_bytes_;
  std::string pending_;
  std::string error_;
  std::string plain_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, int in, int out, int err, int report,
                             pid_t parent) {
  // The child must not outlive a publish that was killed.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::execvp(argv[0], argv);
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Rclone::Rclone(RcloneSettings settings) : settings_(std::move(settings)) {}

bool Rclone::interrupted() { return g_interrupted; }

void Rclone::install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> Rclone::argv(const RcloneCall& call) const {
  std::vector<std::string> argv = {"rclone"};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  if (!settings_.config.empty()) {
    argv.insert(argv.end(), {"--config", settings_.config});
  } else if (std::getenv("RCLONE_CONFIG") == nullptr) {
    argv.insert(argv.end(), {"--config", "/dev/null"});
  }
  argv.push_back("--use-json-log");
  if (settings_.stats && call.on_bytes) {
    argv.insert(argv.end(), {"--stats", "250ms", "--stats-log-level", "NOTICE"});
  } else {
    argv.insert(argv.end(), {"--stats", "0"});
  }
  argv.push_back("--");
  argv.insert(argv.end(), call.paths.begin(), call.paths.end());
  return argv;
}

RcloneResult Rclone::run(const RcloneCall& call) const {
  const std::vector<std::string> args = argv(call);
  std::vector<char*> pointers;
  for (const std::string& arg : args) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);

  RcloneResult result;
  auto failed_to_start = [&](std::string why) {
    result.status = 127;
    result.error = fmt::format("cannot run rclone: {}", why);
    return result;
  };
  auto in = make_pipe(), out = make_pipe(), err = make_pipe(), report = make_pipe();
  if (!in || !out || !err || !report) return failed_to_start(std::strerror(errno));
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const int child_in = call.input.empty() ? null.get() : in->read.get();
  const int child_out = call.capture_output ? out->write.get() : null.get();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return failed_to_start(std::strerror(errno));
  if (pid == 0) {
    exec_child(pointers.data(), child_in, child_out, err->write.get(), report->write.get(), parent);
  }
  g_child = pid;
  if (g_interrupted) ::kill(pid, SIGTERM);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  if (call.input.empty()) in->write.reset();
  if (!call.capture_output) out->read.reset();
  if (in->write.valid()) ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);

  LogReader log(call.on_bytes);
  size_t input_sent = 0;
  char buffer[65536];
  while (out->read.valid() || err->read.valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](const UniqueFd& fd, short events) {
      if (fd.valid()) fds[count++] = pollfd{.fd = fd.get(), .events = events, .revents = 0};
    };
    watch(in->write, POLLOUT);
    watch(out->read, POLLIN);
    watch(err->read, POLLIN);
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in->write.get()) {
        const ssize_t n = ::write(fds[i].fd, call.input.data() + input_sent,
                                  call.input.size() - input_sent);
        if (n > 0) input_sent += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_sent == call.input.size()) {
          in->write.reset();
        }
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const bool is_out = fds[i].fd == out->read.get();
      if (n <= 0) {
        (is_out ? out->read : err->read).reset();
        continue;
      }
      if (is_out) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else {
        log.feed(std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
  }
  in->write.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.error = log.finish();
  int exec_error = 0;
  if (::read(report->read.get(), &exec_error, sizeof exec_error) == sizeof exec_error) {
    return failed_to_start(std::strerror(exec_error));
  }
  return result;
}

std::string describe_failure(const std::string& command, const RcloneResult& result) {
  if (Rclone::interrupted()) return fmt::format("interrupted while rclone {} ran", command);
  if (result.status == 127 && result.error.starts_with("cannot run rclone")) return result.error;
  if (result.error.empty()) {
    return fmt::format("rclone {} exited with status {}", command, result.status);
  }
  return fmt::format("rclone {} exited with status {}: {}", command, result.status, result.error);
}

}  // namespace mosaicor
