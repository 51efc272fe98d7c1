/*
 * Runs rclone as a child process and turns what it reports into an RcloneResult. argv builds the
 * command: the call's arguments, then configuration, JSON logging and statistics flags, then the
 * paths after "--". run starts the child through run_child and hands it g_child as the place for
 * the running pid. It feeds the child's standard error, piece by piece, to a LogReader that
 * reports transferred bytes, collects passed-over objects and keeps the last error. The signal
 * handler shares g_child and g_interrupted with run: it forwards SIGINT and SIGTERM to the child
 * and remembers them for every later check.
 */
#include "publish/rclone.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.h"

namespace mosaicor {

namespace {

// The pid of the rclone child now running, 0 when none; the signal handler reads it, so it is
// atomic.
std::atomic<pid_t> g_child{0};
// Set by a signal and never cleared in this file, so every check after an interrupt sees it.
std::atomic<bool> g_interrupted{false};

// Records the interrupt and sends the same signal to the child, if one runs, so rclone stops too;
// it touches only atomics and calls kill.
void pass_on(int signal) {
  g_interrupted = true;
  const pid_t child = g_child;
  if (child > 0) ::kill(child, signal);
}

// rclone's plain log lines start with "YYYY/MM/DD HH:MM:SS ".
std::string_view without_timestamp(std::string_view line) {
  // The date's slashes sit at offsets 4 and 7, with spaces at 10 and 19; a line of 20 characters
  // or fewer is kept whole, so stripping never leaves it empty.
  if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[19] == ' ') {
    line.remove_prefix(20);
  }
  return line;
}

// One MiB: the most of an unfinished line held between two pieces.
constexpr size_t kMaxLogLine = size_t{1} << 20;

// What rclone says on standard error: JSON log lines (with the transfer
// statistics among them) and, before logging is set up, plain lines.
class LogReader {
 public:
  // Keeps a reference to the call's callback, so the call must outlive the reader; run holds both
  // for the child's whole run.
  explicit LogReader(const std::function<void(uint64_t)>& on_bytes) : on_bytes_(on_bytes) {}

  // Each complete line goes to line(), and the text after the last newline waits for the next
  // piece; feeding "a\nb" handles "a" and keeps "b".
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      line(std::string_view(pending_).substr(start, end - start));
    }
    pending_.erase(0, start);
    // A log line is short; one without end is not kept whole.
    if (pending_.size() > kMaxLogLine) pending_.clear();
  }

  // Handles a last line that had no newline, then prefers the last error-level message over the
  // last plain line; either may be empty.
  std::string finish() {
    if (!pending_.empty()) line(pending_);
    return error_.empty() ? plain_ : error_;
  }

  // Hands over the objects named by "Can't" warnings; call it after finish, once.
  std::vector<std::string> take_passed_over() { return std::move(passed_over_); }

 private:
  // Plain text becomes the latest plain message, a stats entry reports bytes, a "Can't" warning
  // names a passed-over object, and an error-level entry replaces the latest error.
  void line(std::string_view text) {
    if (text.empty()) return;
    if (text.front() != '{') {
      plain_ = std::string(without_timestamp(text));
      return;
    }
    // With exceptions off, bad JSON yields a discarded value, which is_object rejects, so a
    // malformed line that starts with a brace counts as plain.
    const nlohmann::json entry = nlohmann::json::parse(text, nullptr, false);
    if (!entry.is_object()) {
      plain_ = std::string(text);
      return;
    }
    const auto stats = entry.find("stats");
    if (stats != entry.end() && stats->is_object()) {
      const auto bytes = stats->find("bytes");
      // Only an unsigned count is passed on; with no callback, statistics were not asked for.
      if (on_bytes_ && bytes != stats->end() && bytes->is_number_unsigned()) {
        on_bytes_(bytes->get<uint64_t>());
      }
      return;
    }
    const std::string level = entry.value("level", "");
    const std::string message = entry.value("msg", "");
    const std::string object = entry.value("object", "");
    // "Can't transfer non file/directory", "Can't follow symlink ...".
    if (level == "warning" && message.starts_with("Can't") && !object.empty()) {
      passed_over_.push_back(object);
      return;
    }
    // Lower levels, such as info or notice, are dropped.
    if (level != "error" && level != "critical" && level != "fatal") return;
    error_ = object.empty() ? message : fmt::format("{}: {}", object, message);
  }

  const std::function<void(uint64_t)>& on_bytes_;
  std::string pending_;
  std::string error_;
  std::string plain_;
  std::vector<std::string> passed_over_;
};

}  // namespace

Rclone::Rclone(RcloneSettings settings) : settings_(std::move(settings)) {}

bool Rclone::interrupted() { return g_interrupted; }

// SIGPIPE is ignored so that writing to a child that has exited returns an error instead of ending
// this process.
void Rclone::install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = pass_on;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Builds, for example, "rclone lsjson --files-only --config /dev/null --use-json-log --stats 0 --
// remote:dir"; "--" keeps a path that starts with '-' from being read as a flag.
std::vector<std::string> Rclone::argv(const RcloneCall& call) const {
  std::vector<std::string> argv = {"rclone"};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  if (!settings_.config.empty()) {
    argv.insert(argv.end(), {"--config", settings_.config});
  } else if (std::getenv("RCLONE_CONFIG") == nullptr) {
    // With no configured file and no RCLONE_CONFIG, /dev/null stops rclone from reading its
    // default configuration.
    argv.insert(argv.end(), {"--config", "/dev/null"});
  }
  argv.push_back("--use-json-log");
  if (settings_.stats && call.on_bytes) {
    // Statistics every 250 ms, logged at NOTICE so that LogReader sees them; they are on only when
    // the call has a callback.
    argv.insert(argv.end(), {"--stats", "250ms", "--stats-log-level", "NOTICE"});
  } else {
    argv.insert(argv.end(), {"--stats", "0"});
  }
  argv.push_back("--");
  argv.insert(argv.end(), call.paths.begin(), call.paths.end());
  return argv;
}

RcloneResult Rclone::run(const RcloneCall& call) const {
  RcloneResult result;
  LogReader log(call.on_bytes);
  const ChildExit exit = run_child(
      {.argv = argv(call), .die_with_parent = true},
      {.input = call.input,
       .output = call.capture_output ? &result.output : nullptr,
       .max_output = call.max_output,
       .on_error = [&log](std::string_view piece) { log.feed(piece); },
       .running_pid = &g_child});
  if (!exit.started()) {
    // 127 marks a child that never started; describe_failure recognises it by its error text.
    result.status = 127;
    result.error = exit.failure;
    return result;
  }
  // A child killed by SIGTERM (15) gives 143.
  result.status = exit.signaled ? 128 + exit.code : exit.code;
  result.output_overflowed = exit.output_overflowed;
  result.max_output = call.max_output;
  result.error = log.finish();
  result.passed_over = log.take_passed_over();
  return result;
}

std::string describe_failure(const std::string& command, const RcloneResult& result) {
  // Checked in order: an interrupt overrides whatever status rclone had, then a start failure,
  // then overflow, then the status with or without rclone's message.
  if (Rclone::interrupted()) return fmt::format("interrupted while rclone {} ran", command);
  if (result.status == 127 && result.error.starts_with("cannot run rclone")) return result.error;
  if (result.output_overflowed) {
    return fmt::format("rclone {} wrote more than {} bytes", command, result.max_output);
  }
  if (result.error.empty()) {
    return fmt::format("rclone {} exited with status {}", command, result.status);
  }
  return fmt::format("rclone {} exited with status {}: {}", command, result.status, result.error);
}

}  // namespace mosaicor
