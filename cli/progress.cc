/*
 * Keeps one progress line on standard error up to date. advance adds to the count, maybe_redraw
 * limits drawing to once per 100 ms except at the final count, and draw rewrites the line in place
 * with a carriage return and erase-to-end-of-line. The terminal check runs once per process and is
 * cached.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace mosaicor {
namespace {

constexpr std::chrono::milliseconds kRedrawInterval(100);

}  // namespace

bool Progress::enabled() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      active_(enabled()),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

Progress::~Progress() {
  if (drawn_) {
    // Erases the line only if one was drawn, leaving the cursor at column zero for whatever prints
    // next.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
}

void Progress::maybe_redraw() {
  const auto now = std::chrono::steady_clock::now();
  // Reaching exactly done == total always draws, so the last line shown is complete even within
  // 100 ms of the previous draw.
  if (now - last_draw_ < kRedrawInterval && done_ != total_) return;
  last_draw_ = now;
  draw();
}

void Progress::draw() {
  const double elapsed = std::chrono::duration<double>(last_draw_ - start_).count();
  // The rate stays 0 when no time has passed, which avoids dividing by zero on an immediate draw.
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  fmt::print(stderr, "\r\033[K{}: {}/{} ({:.0f}/s, {:.1f}s)", label_, done_, total_, rate,
             elapsed);
  std::fflush(stderr);
  drawn_ = true;
}

}  // namespace mosaicor
