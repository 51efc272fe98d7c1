/*
 * Times a scope: the constructor records a steady-clock start, and the destructor logs the elapsed
 * seconds with three decimals.
 */
#include "tools/src/phase.h"

#include <spdlog/spdlog.h>

namespace mosaicor {

Phase::Phase(const char* name) : name_(name), start_(std::chrono::steady_clock::now()) {}

Phase::~Phase() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  spdlog::info("phase {}: {:.3f}s", name_, elapsed.count());
}

}  // namespace mosaicor
