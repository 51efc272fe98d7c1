#ifndef MOSAICOR_PUBLISH_RCLONE_H_
#define MOSAICOR_PUBLISH_RCLONE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mosaicor {

// How rclone is run for a whole publish.
struct RcloneSettings {
  // The rclone configuration file. Empty: RCLONE_CONFIG when the
  // environment sets it, otherwise no file at all, so that only remotes
  // given on the command line or through RCLONE_CONFIG_* variables exist.
  std::string config;
  // Whether to ask rclone for transfer statistics (for a progress line).
  bool stats = false;
};

// One rclone run: its command and arguments (before the paths), the paths
// after "--", and what to feed it.
struct RcloneCall {
  std::vector<std::string> args;
  std::vector<std::string> paths;
  // Written to rclone's standard input (a --files-from-raw - list).
  std::string input;
  // Keep standard output (cat, lsf); otherwise it is discarded.
  bool capture_output = false;
  // The most output kept; more stops rclone and fails the call.
  uint64_t max_output = UINT64_MAX;
  // Told of the bytes transferred so far, when statistics are on.
  std::function<void(uint64_t bytes)> on_bytes;
};

struct RcloneResult {
  int status = 0;      // exit status; 128 + signal number when a signal ended it
  std::string output;  // standard output, when captured
  std::string error;   // rclone's last error message, when it logged one
  // Its output went past the call's `max_output`, which is kept here.
  bool output_overflowed = false;
  uint64_t max_output = 0;
  // What rclone passed over as neither a regular file nor a directory (a
  // FIFO, a device, a symbolic link it does not follow), by path.
  std::vector<std::string> passed_over;
};

// What rclone appends to the name of a symbolic link it lists or copies
// with --links.
inline constexpr char kRcloneLinkSuffix[] = ".rclonelink";

// rclone's exit status for a directory or file that does not exist.
inline constexpr int kRcloneNotFound = 3;

// Runs Debian's rclone (found on PATH) as a child process with an argument
// vector; nothing passes through a shell. The child dies with this process.
// While it runs, SIGINT and SIGTERM are passed on to it and remembered (see
// `interrupted`). Tests put a runner of their own in its place to stop a
// publish at a chosen call.
class Rclone {
 public:
  explicit Rclone(RcloneSettings settings);
  virtual ~Rclone() = default;

  // The result of a run that could be started; status 127 and an error
  // text otherwise.
  virtual RcloneResult run(const RcloneCall& call) const;

  // Whether SIGINT or SIGTERM arrived since the process started.
  static bool interrupted();

  // Installs the handlers that pass the signals on.
  static void install_signal_handlers();

 private:
  std::vector<std::string> argv(const RcloneCall& call) const;

  RcloneSettings settings_;
};

// "rclone exited with status N: message" (or "... was interrupted"), for an
// error line.
std::string describe_failure(const std::string& command, const RcloneResult& result);

}  // namespace mosaicor

#endif  // MOSAICOR_PUBLISH_RCLONE_H_
