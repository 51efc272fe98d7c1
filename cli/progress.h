#ifndef MOSAICOR_CLI_PROGRESS_H_
#define MOSAICOR_CLI_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace mosaicor {

// One progress line on standard error for a long phase: done/total, rate and
// elapsed time, redrawn at most ten times a second and cleared when the
// phase ends. When standard error is not a terminal it prints nothing, so
// pipelines and logs see exactly the tool's own lines.
class Progress {
 public:
  Progress(std::string label, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(uint64_t count = 1) {
    done_ += count;
    if (active_) maybe_redraw();
  }

  // Whether progress lines are drawn at all in this process.
  static bool enabled();

 private:
  void maybe_redraw();
  void draw();

  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool active_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_PROGRESS_H_
