/*
 * Times a scope with the steady clock from construction to destruction. It logs the elapsed
 * seconds at info level and, only when debug logging is on, the peak resident memory read from
 * /proc.
 */
#include "cli/phase.h"

#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

namespace mosaicor {
namespace {

// The process's peak resident memory so far, from /proc; 0 where unknown.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value after the label is in kB; stol skips the leading spaces and stops at the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

Phase::Phase(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}

Phase::~Phase() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  spdlog::info("phase {}: {:.3f}s", name_, elapsed.count());
  // Guarded so that /proc is read only when the debug line will actually be printed.
  if (spdlog::should_log(spdlog::level::debug)) {
    spdlog::debug("peak resident memory after {}: {} MiB", name_, peak_rss_kib() / 1024);
  }
}

}  // namespace mosaicor
