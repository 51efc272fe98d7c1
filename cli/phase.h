#ifndef MOSAICOR_CLI_PHASE_H_
#define MOSAICOR_CLI_PHASE_H_

#include <chrono>

namespace mosaicor {

// Logs how long one phase of a bake took, at info level, when it ends.
class Phase {
 public:
  explicit Phase(const char* name);
  ~Phase();
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace mosaicor

#endif  // MOSAICOR_CLI_PHASE_H_
